#pragma once
// The verbose dump of a remote-write request, in protobuf's text format. The
// program links only the lite protobuf runtime, which has no reflection and so
// no TextFormat; this prints the few message types by hand, byte for byte as
// TextFormat::PrintToString does: fields in number order, proto3 defaults left
// out, nested messages indented by two spaces, strings C-escaped (bytes from
// 0x7f up as octal), doubles in their shortest round-trip form.
#include <string>

#include "promclient/remote.pb.h"

namespace promclient {

std::string toTextFormat(const prometheus::WriteRequest& request);

}  // namespace promclient
