#include "tools/orlinde/call.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/com/utf.h"
#include "platform/remote/transport.h"
#include "platform/wire/com_values.h"
#include "platform/wire/wire.h"
#include "tools/orlinde/arguments.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/table_input.h"
#include "tools/orlinde/text.h"

namespace orlinde::cli {
namespace {

using wire::MethodShape;
using wire::ParamShape;

std::string Utf8(std::u16string_view s) {
  return com::Utf16ToUtf8(s);
}

std::u16string CheckedUtf16(std::string_view s, std::string_view what) {
  if (!com::IsValidUtf8(s)) throw UsageError(std::string(what) + " is not valid UTF-8");
  return com::Utf8ToUtf16(s);
}

std::string MethodList(const std::vector<MethodShape>& methods) {
  std::string s;
  for (const auto& m : methods) {
    s += s.empty() ? "" : ", ";
    s += Utf8(m.name);
  }
  return s;
}

std::string Signature(const MethodShape& m) {
  std::string s = Utf8(m.name) + "(";
  bool first = true;
  for (const auto& p : m.params) {
    if (!first) s += ", ";
    first = false;
    s +=
        Utf8(p.name) + " " + TypeName(p.vt, p.iface) + ((p.flags & com::PARAMFLAG_FOUT) ? "*" : "");
  }
  return s + ")";
}

// The argument as a wire value: files read, recordset files parsed.
Value ToValue(const ArgValue& a, const ParamShape& p) {
  using Form = ArgValue::Form;
  const std::string name = Utf8(p.name);
  switch (a.form) {
    case Form::Text:
      return Value::Text(a.text);
    case Form::Integer:
      return Value::Integer(a.integer);
    case Form::Real:
      return Value::Real(a.real);
    case Form::Bool:
      return Value::Bool(a.integer);
    case Form::Null:
      return Value::Null();
    case Form::Empty:
      return Value::Empty();
    case Form::FileBytes:
      return Value::Bytes(ReadFileBytes(a.path));
    case Form::JsonTable:
    case Form::CsvTable: {
      TableData table;
      try {
        std::string text = ReadFileText(a.path);
        table = a.form == Form::JsonTable ? ParseJsonTable(text) : ParseCsvTable(text);
      } catch (const UsageError& e) {
        std::string what = e.what();
        // File errors already name the file.
        if (what.rfind(a.path, 0) == 0) throw UsageError(name + ": " + what);
        throw UsageError(name + ": " + a.path + ": " + what);
      }
      return Value::Recordset(wire::ToTable(table));
    }
    case Form::NoObject:
      return Value::NoObject();
  }
  return Value::Empty();
}

struct OutFile {
  std::optional<std::size_t> param;  // nullopt: the return value
  std::u16string name;
  std::filesystem::path path;
};

void WriteOutFiles(const std::vector<OutFile>& files, const CallOutcome& o, std::ostream& notes) {
  for (const auto& f : files) {
    const Value* v = &o.result;
    if (f.param) {
      for (const auto& [n, value] : o.out) {
        if (n == f.name) v = &value;
      }
    }
    if (v->kind != Value::Kind::Bytes) {
      notes << Utf8(f.name) << " is " << FormatValue(*v, "") << ", not a byte array; "
            << f.path.string() << " not written\n";
      continue;
    }
    WriteFileBytes(f.path, v->bytes);
    notes << Utf8(f.name) << ": " << v->bytes.size() << " bytes written to " << f.path.string()
          << "\n";
  }
}

// The call as the command line names it, checked against the method's description before
// anything runs.
struct PreparedCall {
  const MethodShape* method = nullptr;
  std::vector<std::optional<Value>> given;  // by parameter
  std::vector<OutFile> outFiles;
};

PreparedCall Prepare(const CallRequest& request, const std::vector<MethodShape>& methods) {
  if (request.method.empty()) {
    std::string list = "Methods of " + request.progId + ":\n";
    for (const auto& m : methods) list += "  " + Signature(m) + "\n";
    throw UsageError("name a method of " + request.progId + " (listed above)", list);
  }
  PreparedCall call;
  call.method = wire::FindMethod(methods, CheckedUtf16(request.method, "the method"));
  if (!call.method) {
    throw UsageError(request.progId + " has no method \"" + request.method +
                     "\"; its methods: " + MethodList(methods));
  }
  const MethodShape& method = *call.method;

  // Read the arguments against the declared parameters.
  const std::size_t n = method.params.size();
  std::vector<std::optional<ArgValue>> given(n);
  for (const auto& text : request.assignments) {
    CheckedUtf16(text, "an argument");
    Assignment a = SplitAssignment(text);
    auto index = wire::FindParam(method, com::Utf8ToUtf16(a.name));
    if (!index) {
      throw UsageError(Utf8(method.name) + " has no parameter \"" + a.name + "\"; it takes " +
                       Signature(method));
    }
    if (given[*index]) throw UsageError("\"" + a.name + "\" is given twice");
    given[*index] =
        ParseArgValue(method.params[*index].vt, Utf8(method.params[*index].name), a.value);
  }
  for (const auto& text : request.outFiles) {
    Assignment a = SplitAssignment(text);
    if (a.value.empty()) throw UsageError("--out " + text + ": no file name");
    OutFile f{std::nullopt, u"return", a.value};
    if (!com::EqualsAsciiNoCase(std::string_view(a.name), "return")) {
      f.param = wire::FindParam(method, com::Utf8ToUtf16(a.name));
      if (!f.param || !(method.params[*f.param].flags & com::PARAMFLAG_FOUT)) {
        throw UsageError("--out " + a.name + ": not a by-reference parameter of " +
                         Utf8(method.name) + " (nor \"return\")");
      }
      f.name = method.params[*f.param].name;
    }
    call.outFiles.push_back(std::move(f));
  }
  call.given.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (given[i]) call.given[i] = ToValue(*given[i], method.params[i]);
  }
  return call;
}

com::Variant Argument(const PreparedCall& call, std::size_t i) {
  const ParamShape& p = call.method->params[i];
  if (!call.given[i]) return wire::DefaultArgument(p);
  try {
    return wire::ToArgument(*call.given[i], p);
  } catch (const wire::DecodeError& e) {
    throw UsageError(e.what());
  }
}

// The server's one-line reason of a refusal.
std::string ReasonOf(const remote::Reply& r) {
  std::string reason = r.body.substr(0, r.body.find('\n'));
  if (reason.empty()) reason = "HTTP status " + std::to_string(r.status);
  return reason;
}

// unix:PATH (a relative path taken from the current directory) or https://HOST:PORT, as the
// platform's transport names its endpoints.
remote::Endpoint EndpointOf(const RemoteOptions& o) {
  std::string name = o.server;
  if (name.rfind("unix:", 0) == 0) {
    if (name.size() == 5) throw Failure("\"" + o.server + "\": unix: needs a socket path");
    name = "unix:" + std::filesystem::absolute(name.substr(5)).string();
  } else if (name.rfind("https://", 0) == 0) {
    name = name.substr(8);
    if (!name.empty() && name.back() == '/') name.pop_back();
  } else {
    throw Failure("\"" + o.server + "\" is neither unix:PATH nor https://HOST:PORT");
  }
  remote::Endpoint e;
  std::string why;
  if (!remote::ParseServerName(name, &e, &why)) {
    throw Failure("\"" + o.server + "\" is not unix:PATH or https://HOST:PORT: " + why);
  }
  e.certFile = o.certFile;
  e.keyFile = o.keyFile;
  e.caFile = o.caFile;
  return e;
}

CallOutcome RunRemoteCall(const CallRequest& request, std::ostream& notes) {
  // Each exchange within its own bound, so that a host that stops answering is noticed.
  constexpr auto kExchangeTime = std::chrono::minutes(5);
  try {
    remote::Connection connection(EndpointOf(request.remote));
    remote::Reply described =
        connection.Exchange("POST", "/v1/describe", wire::EncodeDescribeRequest(request.progId),
                            remote::Clock::now() + kExchangeTime);
    if (described.status != 200) {
      throw Failure(request.remote.server + " refused: " + ReasonOf(described));
    }
    if (!wire::IsClassDescription(described.body)) {
      return wire::DecodeOutcome(described.body, MethodShape{});  // the class was not created
    }
    std::vector<MethodShape> methods = wire::DecodeDescription(described.body);
    PreparedCall call = Prepare(request, methods);

    wire::CallRequest r;
    r.progId = request.progId;
    r.method = Utf8(call.method->name);
    for (std::size_t i = 0; i < call.given.size(); ++i) {
      if (call.given[i]) r.params.emplace_back(call.method->params[i].name, *call.given[i]);
    }
    remote::Reply answer = connection.Exchange("POST", "/v1/call", wire::EncodeRequest(r),
                                               remote::Clock::now() + kExchangeTime);
    if (answer.status != 200) {
      throw Failure(request.remote.server + " refused the call: " + ReasonOf(answer));
    }
    CallOutcome outcome = wire::DecodeOutcome(answer.body, *call.method);
    WriteOutFiles(call.outFiles, outcome, notes);
    return outcome;
  } catch (const remote::TransportError& e) {
    throw Failure(com::Utf16ToUtf8(e.description));
  } catch (const wire::DecodeError& e) {
    throw Failure(request.remote.server + " gave an answer that does not read: " + e.what());
  }
}

}  // namespace

CallOutcome RunCall(const CallRequest& request, std::ostream& notes) {
  const std::u16string progId = CheckedUtf16(request.progId, "the ProgID");
  if (!request.remote.server.empty()) return RunRemoteCall(request, notes);
  wire::CallTarget target = wire::CreateCallTarget(progId);
  if (target.failure) return *target.failure;
  PreparedCall call = Prepare(request, target.methods);

  // Storage for every argument; by-reference parameters point into it.
  std::vector<com::Variant> storage;
  storage.reserve(call.given.size());
  for (std::size_t i = 0; i < call.given.size(); ++i) storage.push_back(Argument(call, i));
  CallOutcome outcome = wire::InvokeByName(target.object.get(), *call.method, storage);
  WriteOutFiles(call.outFiles, outcome, notes);
  return outcome;
}

}  // namespace orlinde::cli
