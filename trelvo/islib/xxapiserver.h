// The API layer's server object as the root context holds it: counted, stopped with the context, and
// handed back to the API layer's code that receives the engine's callbacks.
#pragma once

#include "xref.h"

class CDllServer;

class CXXApiServer : public CXRef {
 public:
  // The server object itself.
  virtual CDllServer *AsServer() = 0;
};
