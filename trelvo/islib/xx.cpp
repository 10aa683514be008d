#include "xx.h"

CXX::CXX() : m_pSettings(CXSettings::NewObject(false)), m_pStorepathStore(CXStorepathStore::NewObject(this)), m_xKeyStore(this) {}

CXX::~CXX() { m_xKeyStore.ReleaseAllocatedResources(); }
