#include "xaeskeystoreitem.h"

CXAESKeyStoreItem::~CXAESKeyStoreItem() { m_xKey.Clear(); }
