#pragma once
// The signing section the signing tests (and the signing benchmark) start
// from. Header-only, so that the benchmarks can use it without the test
// support library.
#include <string>

#include "config/models.h"

namespace zrstest {

// The program's default header names; the token, message and request-id
// headers on; 60-minute tokens whose validity is kept in tokenDateFile.
inline proxy::Sign signConfig(const std::string& tokenDateFile = "") {
  proxy::Sign s;
  s.AuthHeaderName = "x-vorna-auth";
  s.DateHeaderName = "x-vorna-date";
  s.MsgToVerifyName = "x-vorna-msg";
  s.TokenHeaderName = "x-vorna-token";
  s.RequestIdHeaderName = "x-zel-request-id";
  s.ResourceQonHeaderName = "x-zel-resource-qon";
  s.InstanceHeaderName = "x-zel-instance";
  s.TokenValidityMin = 60;
  s.TokenDateFile = tokenDateFile;
  s.UseTokenHeader = s.UseMsgHeader = s.UseRequestIdHeader = true;
  return s;
}

}  // namespace zrstest
