/*
 * Turns request bodies into answers: Call runs a method, Describe gives a class's interface, and
 * Ready tells whether the registry loads and the listed classes are configured. Call decodes the
 * body, takes the object from the cache or creates it, finds the method, places the parameters and
 * invokes. A step that fails returns its own answer at once, so each later step can rely on those
 * before it. All three use CheckConfigured, Call only for a class not yet in the cache.
 */
#include "server/calls.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/complus/complus.h"
#include "platform/registry/registry.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"

namespace orlinde::server {
namespace {

// The line break added to the reason here is taken off again by Ready, so the two must change
// together.
Answer Refused(int status, std::string reason, std::string outcome) {
  Answer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::move(reason) + "\n";
  a.outcome = std::move(outcome);
  return a;
}

// The answer when the class's object could not be created: the outcome that says why.
Answer NotCreated(const std::string& progId, const wire::CallOutcome& failure) {
  // Status and content type keep Answer's defaults, unlike in Refused, because the body is an
  // answer document and not plain text.
  Answer a;
  a.body = wire::EncodeOutcome(failure);
  a.progId = progId;
  a.outcome = "not_created";
  return a;
}

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

// The configured class named so, or the refusal that says why not.
std::optional<Answer> CheckConfigured(const std::string& progId) {
  const std::u16string name = com::Utf8ToUtf16(progId);
  com::CLSID clsid;
  if (com::FAILED(com::CLSIDFromString(name.c_str(), &clsid))) {
    return Refused(404, "unknown class \"" + progId + "\"", "unknown_class");
  }
  if (!complus::FindConfiguredClass(clsid)) {
    return Refused(404, "\"" + progId + "\" is not configured in the catalog", "unknown_class");
  }
  return std::nullopt;
}

}  // namespace

Answer Call(std::string_view body, const std::u16string& identity, ObjectCache& objects,
            const wire::JsonWriter::Pieces* pieces) {
  wire::CallRequest request;
  try {
    request = wire::DecodeRequest(body);
  } catch (const wire::DecodeError& e) {
    return Refused(400, e.what(), "bad_request");
  }
  // The activity the object is created in takes the caller's identity.
  complus::CallerIdentityScope caller(identity);
  auto cached = objects.targets.find(request.progId);
  if (cached == objects.targets.end()) {
    // Checked when the connection first creates the class; later calls use the object it
    // holds, as an in-process client holding its reference does.
    if (auto refused = CheckConfigured(request.progId)) return *refused;
    wire::CallTarget created = wire::CreateCallTarget(com::Utf8ToUtf16(request.progId));
    // Only a created object is kept, so a class that failed is tried again next call.
    if (created.failure) return NotCreated(request.progId, *created.failure);
    cached = objects.targets.emplace(request.progId, std::move(created)).first;
  }
  wire::CallTarget& target = cached->second;
  const wire::MethodShape* method =
      wire::FindMethod(target.methods, com::Utf8ToUtf16(request.method));
  if (!method) {
    Answer a = Refused(404, request.progId + " has no method \"" + request.method + "\"",
                       "unknown_method");
    a.progId = request.progId;
    return a;
  }

  const std::size_t n = method->params.size();
  // One slot per declared parameter, so the request may name them in any order; a slot still empty
  // after the loop was not given.
  std::vector<std::optional<com::Variant>> given(n);
  try {
    for (const auto& [name, value] : request.params) {
      auto index = wire::FindParam(*method, name);
      if (!index) {
        throw wire::DecodeError(Utf8(method->name) + " has no parameter \"" + Utf8(name) + "\"");
      }
      // Checked by slot, not by name, so two names that FindParam resolves to one parameter also
      // count as a repeat.
      if (given[*index]) throw wire::DecodeError("\"" + Utf8(name) + "\" is given twice");
      // A DecodeError from the conversion ends in the same 400 answer as an unknown or repeated
      // name.
      given[*index] = wire::ToArgument(value, method->params[*index]);
    }
  } catch (const wire::DecodeError& e) {
    Answer a = Refused(400, e.what(), "bad_params");
    a.progId = request.progId;
    a.method = Utf8(method->name);
    return a;
  }
  std::vector<com::Variant> storage;
  storage.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Arguments go in declared order with no gaps: if only the third of three is given, the first
    // two get their defaults.
    storage.push_back(given[i] ? std::move(*given[i]) : wire::DefaultArgument(method->params[i]));
  }
  std::int32_t hresult = 0;
  Answer a;
  com::Variant result;
  // Made only now, so none of the refusals above hands on a piece; without `pieces` the call gets
  // a null writer.
  std::optional<wire::JsonWriter> writer;
  if (pieces) writer.emplace(*pieces, kPieceBytes);
  a.body = wire::InvokeToAnswer(target.object.get(), *method, storage, &hresult, &result,
                                writer ? &*writer : nullptr);
  // The arguments, then the result as the last element, move into the answer and so outlive this
  // function.
  a.values = std::move(storage);
  a.values.push_back(std::move(result));
  a.progId = request.progId;
  a.method = Utf8(method->name);
  // A failing HRESULT changes only the outcome word; the status stays as it is for success.
  a.outcome = com::FAILED(hresult) ? "failed" : "ok";
  return a;
}

Answer Describe(std::string_view body) {
  std::string progId;
  try {
    auto j = nlohmann::json::parse(body.begin(), body.end());
    // The object test comes first because the look-ups by key need an object; the size test
    // refuses additional members, as in {"progid":"A","x":1}.
    if (!j.is_object() || !j.contains("progid") || !j["progid"].is_string() || j.size() != 1) {
      return Refused(400, "expected {\"progid\": NAME}", "bad_request");
    }
    progId = j["progid"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return Refused(400, "invalid JSON: expected {\"progid\": NAME}", "bad_request");
  }
  if (auto refused = CheckConfigured(progId)) return *refused;
  // This object is made for the description alone: it is not put in a connection's cache, and
  // `target` ends with this function.
  wire::CallTarget target = wire::CreateCallTarget(com::Utf8ToUtf16(progId));
  if (target.failure) {
    Answer a = NotCreated(progId, *target.failure);
    a.method = "(describe)";
    return a;
  }
  Answer a;
  a.progId = progId;
  a.method = "(describe)";
  a.body = wire::EncodeClassShape({.progId = com::Utf8ToUtf16(progId),
                                   .interfaceName = target.interfaceName,
                                   .iid = target.iid,
                                   .methods = target.methods});
  a.outcome = "ok";
  return a;
}

bool Ready(const std::vector<std::string>& classes, std::string* why) {
  // Reading any value loads the file; a file that cannot be read fails every look-up.
  std::u16string ignored;
  reg::GetString(reg::HKEY_LOCAL_MACHINE, u"Software\\Orlinde\\Server", u"Listen", &ignored);
  // Only a load error counts; the result of GetString is dropped, so a missing Listen value does
  // not make the server unready.
  if (std::string error = reg::LastLoadError(); !error.empty()) {
    *why = "the registry does not read: " + error;
    return false;
  }
  for (const auto& c : classes) {
    if (auto refused = CheckConfigured(c)) {
      *why = refused->body.substr(0, refused->body.size() - 1);
      return false;
    }
  }
  return true;
}

}  // namespace orlinde::server
