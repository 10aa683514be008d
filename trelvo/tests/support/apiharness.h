// The generic rule of the directory request builders: a command stream is the
// command tag, its parameters in the order given and the end atom 249; an
// answer is read as result parameters while the next one is not a status,
// then the status.
#pragma once

#include "xparams.h"

namespace apiharness {

template <class... P>
bool WriteCommand(CXParams& out, EParamTag command, const P&... params) {
  bool ok = out.AddTag(command);
  ((ok = out.AddParam(params) && ok), ...);
  return out.AddTag(EParamTag_End) && ok;
}

// Each result is read only while the next parameter is not the status.
template <class... R>
EParamStat ReadResult(CXParams& in, R&... results) {
  ((in.IsStatusNext() ? void() : void(in.GetParam(results))), ...);
  return in.GetStatus();
}

}  // namespace apiharness
