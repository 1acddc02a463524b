// What the application server does with one request's body once the connection has told who
// the caller is: a call through the catalog, as in-process callers make it, or the
// description of a class. No network here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wire/com_values.h"
#include "platform/wire/json_writer.h"

namespace orlinde::server {

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // For the access line and the metrics (never argument values):
  std::string progId;   // set once the class is known
  std::string method;   // set once the method is known
  std::string outcome;  // "ok", "failed" (a failed HRESULT), "not_created", or the refusal
  // The call's result and arguments, to be released once the answer is written: releasing
  // a large recordset then does not hold its answer back.
  std::vector<com::Variant> values;
};

// The objects one connection has created, kept for its later calls as an in-process client
// keeps its reference (each call still runs on a fresh instance, in a transaction of its own).
// Used by one call at a time.
struct ObjectCache {
  std::map<std::string, wire::CallTarget> targets;  // by ProgID as requested
};

// POST /v1/call. Malformed requests (bad JSON, unknown class or method, wrong parameter
// names or types) get a 4xx answer with a one-line reason and run nothing. Only classes
// configured in the catalog can be called. The call runs under the caller identity given.
// With `pieces`, a large answer is handed to it in pieces of about kPieceBytes as it is
// written, and the Answer's body holds only the rest.
inline constexpr std::size_t kPieceBytes = 64 * 1024;
Answer Call(std::string_view body, const std::u16string& identity, ObjectCache& objects,
            const wire::JsonWriter::Pieces* pieces = nullptr);
// POST /v1/describe {"progid": …}: the class's dual interface and methods as
// wire::EncodeClassShape gives them, or the answer document of a class that could not be
// created.
Answer Describe(std::string_view body);

// Ready: the registry reads and every class named resolves to a configured class.
bool Ready(const std::vector<std::string>& classes, std::string* why);

}  // namespace orlinde::server
