// orlinde: set up, register and call the QC document component and its siblings from a shell.
//
// Each subcommand is one Add* function that declares its options on its CLI11 subcommand and
// returns what runs it; kSubcommands lists them. Adding a subcommand is one function and one
// row there.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/error.h"
#include "platform/com/utf.h"
#include "platform/wire/wire.h"
#include "tools/orlinde/call.h"
#include "tools/orlinde/com_text.h"
#include "tools/orlinde/errors.h"
#include "tools/orlinde/events.h"
#include "tools/orlinde/idl.h"
#include "tools/orlinde/output.h"
#include "tools/orlinde/pg_setup.h"
#include "tools/orlinde/setup.h"

namespace orlinde::cli {
namespace {

constexpr const char* kVersion = "orlinde 1.0.0.2";

constexpr const char* kCallFooter = R"(
Parameters are named as in the type information, in any order; one not given is passed
empty (empty text, Empty, False, 0, no recordset). Values, by declared type:
  BSTR          text as written
  long          a decimal integer
  VARIANT_BOOL  true or false (-1, 0), or an integer passed unchanged (vblnClear=1 passes 1)
  VARIANT       null, empty, text:ANY TEXT, @FILE (its bytes as a byte array),
                true/false, a number, or any other text
  _Recordset*   @FILE.json {"fields": [...], "rows": [[...], ...]} (null is Null), or
                @FILE.csv (header row; an empty unquoted field is Null, "" is empty text)

Output: the return value, then every by-reference parameter after the call; recordsets as
tables. A failed call also shows its HRESULT and error info.
--json: {"hresult": 0, "return": R, "out": {"vstrErr": "", ...}} plus "error" on failure.
Exit status: 0 when the call succeeded (whatever it returned), 1 when it failed, 2 for a
usage error.

Examples:
  orlinde call Orlinde.QC_ArtQc BillList vlngArtID=0 vstrDB=ERP
  orlinde call Orlinde.QC_ArtQc AddNew vlngArtID=1003 vstrQcCateID=01 \
      vrstDetail=@items.json vstrDB=ERP
  orlinde call --out vvarImage=copy.png Orlinde.QC_ArtQc GetImage vlngArtID=1001 vstrDB=ERP
  orlinde call Orlinde.QC_ArtQc        (lists the methods and their parameters))";

constexpr const char* kInitFooter = R"(
Creates DATA_DIR/DB.db with the schema (WAL journal) and enters the invoking user in
SM_User (language S) with the rights QC1301 and QC1302. Writes the registry key
HKEY_LOCAL_MACHINE\SoftWare\Tobrenvik\Vantrel\DB (Server = DATA_DIR, UserID and PWD
empty: the embedded backend uses no login). Nothing is changed until every check passed.
Then registers the three servers beside this program and installs their classes, where
that has not been done yet.

With --backend postgresql, DB names an existing PostgreSQL database (encoding UTF8; init
does not create it). init creates the component's tables in it from the PostgreSQL schema
(existing ones only with --force, which drops and recreates just those), enters the user
and the sample data as above, and writes Server, UserID and PWD to the registry key: the
component reads the password from the registry file, which is kept at mode 0600. The
password is read from --password-file (not readable by others) or standard input, never
from the command line.

The key also gets Initial Catalog (DB as given: the file or PostgreSQL database, whatever
the letter case a caller uses) and Backend (this database's backend; SQLOLEDB.1's
machine-wide mapping is written only where there is none). --existing writes just the
settings, for a database that has the component's tables already.

Examples:
  ORLINDE_REGISTRY=$PWD/var/registry.reg orlinde init --data-dir var/data --sample ERP
  orlinde init --backend postgresql --server dbhost,5432 --user qc_app \
      --password-file /etc/orlinde/qc_app.password --sample erp
  orlinde init --backend postgresql --existing --server dbhost,5432 --user qc_app \
      --password-file /etc/orlinde/qc_app.password erp)";

// What runs a parsed subcommand; its exit status, or an exception (below) for a failure.
using Runner = std::function<int()>;

Runner AddRegsvr(CLI::App& sub) {
  // CLI11 writes parsed values through references to these fields, long after this function has
  // returned, and the runner reads them later still. They therefore live in a shared_ptr that the
  // returned lambda keeps alive; plain locals would dangle. The other Add functions that take
  // options do the same.
  struct Options {
    bool unregister = false;
    std::vector<std::string> libraries;
  };
  auto o = std::make_shared<Options>();
  sub.add_flag("-u,--unregister", o->unregister, "Call DllUnregisterServer instead");
  // Because the option is required, an empty list is rejected during parsing and the runner can
  // count on at least one library.
  sub.add_option("LIBRARY", o->libraries, "Server libraries (.so)")->required();
  sub.footer("\nExample:\n  orlinde regsvr build/main/lib/libOrlinde.so");
  return [o] {
    RegisterServers(o->libraries, o->unregister, std::cout);
    return kExitOk;
  };
}

Runner AddInstall(CLI::App& sub) {
  struct Options {
    std::vector<std::string> ids;
    // Stays empty when --application is not given; InstallClasses then receives the empty string
    // and no default is filled in here.
    std::string application;
  };
  auto o = std::make_shared<Options>();
  sub.add_option("--application", o->application,
                 "Application name (default: the ProgID's first part)")
      ->type_name("NAME");
  sub.add_option("PROGID", o->ids, "Registered ProgIDs or {CLSID}s")->required();
  sub.footer(
      "\nThe transaction attribute comes from the class's type information (the COM+\n"
      "custom data; none means NotSupported).\n\nExample:\n"
      "  orlinde install Orlinde.QC_ArtQc Felvaro.SM_User Istrimon.QC_Cate");
  return [o] {
    InstallClasses(o->ids, o->application, std::cout);
    return kExitOk;
  };
}

Runner AddUninstall(CLI::App& sub) {
  // A single value needs no Options struct, but it still needs shared ownership, for the same
  // reason as in AddRegsvr.
  auto ids = std::make_shared<std::vector<std::string>>();
  sub.add_option("PROGID", *ids, "Configured ProgIDs or {CLSID}s")->required();
  return [ids] {
    UninstallClasses(*ids, std::cout);
    return kExitOk;
  };
}

// Checking happens in two stages. CLI11 checks what it can during parsing (the backend's name, the
// two password options excluding each other); the runner then checks the combinations that depend
// on the chosen backend and throws UsageError before RunInit is reached.
Runner AddInit(CLI::App& sub) {
  struct Options {
    InitOptions init;
    std::string dataDir;
    std::string backend = "sqlite";
    // Only the file's name; the password itself is read by the runner, straight into
    // init.password.
    std::string passwordFile;
    bool passwordStdin = false;
    bool noServers = false;
  };
  auto o = std::make_shared<Options>();
  sub.add_option("--backend", o->backend, "sqlite (an embedded file, the default) or postgresql")
      ->check(CLI::IsMember({"sqlite", "postgresql"}))
      ->type_name("BACKEND");
  sub.add_option("--server", o->init.server,
                 "postgresql: HOST, HOST,PORT, HOST:PORT or SOCKETDIR[,PORT]")
      ->type_name("SERVER");
  sub.add_option("--user", o->init.user, "postgresql: the login")->type_name("LOGIN");
  // The option's pointer is kept because --password-stdin below names it in excludes(), so giving
  // both fails during parsing.
  auto* passwordFile = sub.add_option("--password-file", o->passwordFile,
                                      "postgresql: read the password from FILE (one trailing "
                                      "line break is dropped)")
                           ->type_name("FILE");
  sub.add_flag("--password-stdin", o->passwordStdin,
               "postgresql: read the password from standard input")
      ->excludes(passwordFile);
  sub.add_option("--data-dir", o->dataDir,
                 "Directory for the database file (default $ORLINDE_DATA_DIR or "
                 "/var/lib/orlinde)")
      ->type_name("DIR");
  sub.add_flag("--sample", o->init.sample,
               "Add sample articles, categories, AQL values and documents");
  sub.add_flag("--force", o->init.force,
               "Replace an existing database file (or the component's tables) and existing "
               "settings");
  sub.add_flag("--existing", o->init.existing,
               "Write only the settings of a database that holds the component's tables "
               "already (creates, drops and enters nothing)");
  sub.add_flag("--no-servers", o->noServers, "Do not register or install the servers");
  sub.add_option("DB", o->init.db, "Database name (the vstrDB that callers pass)")->required();
  sub.footer(kInitFooter);
  return [o] {
    InitOptions& init = o->init;
    // The flag is negative on the command line and positive in InitOptions, so servers are set up
    // unless --no-servers was given.
    init.servers = !o->noServers;
    // IsMember has already limited the value to the two names, so the else branch means sqlite.
    // Each branch refuses the other backend's options instead of ignoring them: "--backend
    // postgresql --data-dir d" is a usage error, and so is "--user u" with sqlite.
    if (o->backend == "postgresql") {
      init.backend = Backend::kPostgresql;
      if (!o->dataDir.empty()) throw UsageError("--data-dir is for the embedded backend only");
      // Having both sources was excluded during parsing, so only having neither is left to catch.
      if (o->passwordFile.empty() && !o->passwordStdin) {
        throw UsageError(
            "--backend postgresql needs --password-file FILE or --password-stdin (never a "
            "password on the command line)");
      }
      if (init.server.empty()) throw UsageError("--server is required");
      if (init.user.empty()) throw UsageError("--user is required");
      // Read last, after the other usage checks, so a missing --server or --user is reported
      // without first waiting for a password on standard input.
      init.password = o->passwordStdin ? ReadPassword(std::cin, "standard input")
                                       : ReadPasswordFile(o->passwordFile);
    } else {
      if (!init.server.empty() || !init.user.empty() || !o->passwordFile.empty() ||
          o->passwordStdin) {
        throw UsageError(
            "--server, --user, --password-file and --password-stdin need --backend "
            "postgresql");
      }
      init.dataDir = o->dataDir.empty() ? DefaultDataDir() : std::filesystem::path(o->dataDir);
    }
    RunInit(init, std::cout);
    return kExitOk;
  };
}

Runner AddCall(CLI::App& sub) {
  struct Options {
    CallRequest request;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  sub.add_flag("--json", o->json, "Print one JSON object instead of text");
  // Each --out takes exactly one value, and TakeAll gathers the repeated ones. Without the limit a
  // vector option would go on taking words: in "--out vvarImage=copy.png Orlinde.QC_ArtQc
  // GetImage" the ProgID and the method would be swallowed as further NAME=PATH values.
  sub.add_option("--out", o->request.outFiles,
                 "Write a byte-array result (a by-reference parameter, or 'return') to PATH")
      ->type_name("NAME=PATH")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sub.add_option("PROGID", o->request.progId, "The class, e.g. Orlinde.QC_ArtQc")->required();
  sub.add_option("METHOD", o->request.method, "The method; leave out to list them");
  sub.add_option("NAME=VALUE", o->request.assignments, "Arguments by parameter name");
  sub.footer(kCallFooter);
  return [o] {
    const CallRequest& request = o->request;
    // RunCall's notes are held back until the outcome is printed. With --json they go to standard
    // error, so that standard output stays one JSON object; otherwise they follow the outcome as
    // text.
    std::ostringstream notes;
    CallOutcome outcome = RunCall(request, notes);
    if (o->json) {
      std::cout << wire::EncodeOutcome(outcome) << "\n";
      std::cerr << notes.str();
    } else {
      std::cout << FormatOutcome(outcome) << notes.str();
    }
    // The exit status follows the HRESULT alone. A method that returns False with a successful
    // HRESULT still exits with kExitOk.
    if (!com::FAILED(outcome.hresult)) return kExitOk;
    std::string description =
        outcome.error ? com::Utf16ToUtf8(outcome.error->description) : std::string();
    // The invoked flag separates a method that ran and failed from a class that could not be
    // created, and the message names the method or the ProgID accordingly.
    std::string what =
        outcome.invoked ? request.method + " failed" : "cannot create " + request.progId;
    // An extra hint in parentheses, left out when MissingSetupStep returns an empty string.
    const std::string missing = MissingSetupStep(request.progId);
    std::cerr << "orlinde call: " << what << " with HRESULT " << HexHresult(outcome.hresult)
              << (description.empty() ? "" : ": " + description)
              << (missing.empty() ? "" : " (" + missing + ")") << "\n";
    return kExitFailed;
  };
}

Runner AddIdl(CLI::App& sub) {
  auto target = std::make_shared<std::string>();
  sub.add_option("TARGET", *target, "A registered ProgID or {CLSID}, or a server library")
      ->required();
  sub.footer(
      "\nThe IDL is generated from the description the server serves IDispatch and its\n"
      "registration from.\n\nExamples:\n  orlinde idl Orlinde.QC_ArtQc\n"
      "  orlinde idl build/main/lib/libFelvaro.so");
  return [target] {
    // IdlOf returns the complete text or throws, so a failure leaves no partial IDL on standard
    // output.
    std::cout << IdlOf(*target);
    return kExitOk;
  };
}

Runner AddEvents(CLI::App& sub) {
  struct Options {
    EventsOptions events;
    std::string file;
    // Signed only for parsing; the runner converts it to std::size_t. The validator below refuses
    // a minus sign first, as a negative value would otherwise turn into a huge count.
    long long last = 0;
  };
  auto o = std::make_shared<Options>();
  sub.add_option("--file", o->file,
                 "The event-log file (default $ORLINDE_EVENTLOG; without either, the "
                 "journal's entries of Orlinde)")
      ->type_name("FILE");
  // The validator sees the raw text before it is converted to a number, and a non-empty result is
  // the error message. "-5" is refused with that text, while "0" passes. The pointer is kept so
  // that the runner can ask whether the option was given at all.
  auto* last = sub.add_option("--last", o->last, "Only the last N entries")
                   ->type_name("N")
                   ->check(CLI::Validator(
                       [](std::string& v) {
                         return v.find('-') != std::string::npos
                                    ? "N is a count of entries, 0 or more, not " + v
                                    : std::string();
                       },
                       ""));
  sub.add_flag("-f,--follow", o->events.follow,
               "Keep printing new entries as they arrive (Ctrl-C ends)");
  sub.footer(
      "\nEach entry shows its time, type, source, event ID, process and thread, then its\n"
      "message with its CR LF line breaks as lines and other control characters escaped.");
  return [o, last] {
    // Resolved when the runner is called, not when the options are declared: by then Run has
    // copied --eventlog into ORLINDE_EVENTLOG, so the global option takes effect here too. A path
    // that came from the environment leaves named false.
    o->events.file = EventLogPath(o->file);
    o->events.named = !o->file.empty();
    // The count tells "--last 0" from no --last: the first stores 0, the second leaves the
    // optional empty, which means no limit.
    if (last->count() > 0) o->events.last = static_cast<std::size_t>(o->last);
    RunEvents(o->events, std::cout);
    return kExitOk;
  };
}

Runner AddHelp(CLI::App& sub) {
  // The words after `help` are its own: "init" names the page, not the subcommand to run.
  sub.prefix_command();
  // Run turns fallthrough on for each subcommand before calling its Add function, so this later
  // call wins. Setting it after the Add function instead would undo this line.
  sub.fallthrough(false);
  sub.footer("\nExample:\n  orlinde help init");
  // A plain pointer is enough: the App in Run owns the subcommand and is still in scope when the
  // runner is called.
  CLI::App* self = &sub;
  return [self] {
    const CLI::App* app = self->get_parent();
    const std::vector<std::string> words = self->remaining();
    if (words.empty()) {
      std::cout << app->get_formatter()->make_help(app, app->get_name(),
                                                   CLI::AppFormatMode::Normal);
      return kExitOk;
    }
    if (words.size() > 1) throw UsageError("help takes one subcommand, not \"" + words[1] + "\"");
    // An empty filter lists all declared subcommands; calling get_subcommands without an argument
    // would give only those that were parsed, which here is help itself.
    for (const CLI::App* s : app->get_subcommands({})) {
      if (s->get_name() == words.front()) {
        // The full name is passed so that the usage line reads "orlinde init" and not just "init".
        std::cout << s->get_formatter()->make_help(s, app->get_name() + " " + s->get_name(),
                                                   CLI::AppFormatMode::Normal);
        return kExitOk;
      }
    }
    throw UsageError("unknown subcommand \"" + words.front() + "\" (see orlinde --help)");
  };
}

// One row of kSubcommands. A plain function pointer keeps the table constexpr; whatever state a
// subcommand needs lives in the Runner that add returns.
struct Subcommand {
  const char* name;
  const char* description;
  Runner (*add)(CLI::App& sub);
};

constexpr Subcommand kSubcommands[] = {
    {"regsvr", "Register a server library (DllRegisterServer), or unregister it with -u",
     AddRegsvr},
    {"install", "Configure classes into the transaction catalog from their type information",
     AddInstall},
    {"uninstall", "Remove classes from the transaction catalog", AddUninstall},
    {"init", "Set up an ERP database (embedded, or on a PostgreSQL server) and its settings",
     AddInit},
    {"call", "Call a method of a class late-bound through IDispatch", AddCall},
    {"idl", "Print a server's type information as IDL", AddIdl},
    {"events", "Print the event log's entries (its file, or the journal)", AddEvents},
    {"help", "Describe the command, or one subcommand: help [SUBCOMMAND]", AddHelp},
};

// A password on a command line is readable by every user of the machine and kept in shell
// histories: refused before anything is parsed, and never echoed.
bool NamesAPassword(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Matches the whole word or the form with "=". "--password=x" is caught, while
    // "--password-file" and "--password-stdin" pass, because a "-" follows where "=" would have to
    // be.
    if (a == "--password" || a.starts_with("--password=")) return true;
  }
  return false;
}

// Builds the prefix of error messages from the subcommands parsed so far: "orlinde init" inside
// init, plain "orlinde" when none was reached. It is also used after a parse error.
std::string Where(const CLI::App& app) {
  std::string where = "orlinde";
  for (const CLI::App* s : app.get_subcommands({})) {
    if (s->parsed()) where += " " + s->get_name();
  }
  return where;
}

// Output that did not reach its file (a full disk, a closed pipe) is a failure, not success.
int CheckedOutput(int status) {
  // Cleared so that an old value is not reported as the cause, and copied below before writing to
  // std::cerr can change it.
  errno = 0;
  std::cout.flush();
  // A stream's error state persists, so this also catches a write that failed earlier, not just
  // this flush. ferror below does the same for the C stream.
  bool written = static_cast<bool>(std::cout);
  if (written && std::fflush(stdout) != 0) written = false;
  const int error = errno;
  if (written && !std::ferror(stdout)) return status;
  std::cerr << "orlinde: writing the output failed"
            << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  // Only success is turned into failure; a status that already reports a failure or a usage error
  // is kept.
  return status == kExitOk ? kExitFailed : status;
}

// Works in a fixed order: build the parser, parse, report leftover words, set the environment,
// then call the one chosen runner. Words that cannot be parsed are thus reported before anything
// has been changed. It returns a status on each path and does not exit, so that main can still
// check the output.
int Run(int argc, char** argv) {
  if (NamesAPassword(argc, argv)) {
    std::cerr << "orlinde: --password is refused: a password on the command line is "
                 "visible to other users (ps, /proc) and stays in shell history; use "
                 "--password-file FILE or --password-stdin\n";
    return kExitUsage;
  }

  CLI::App app{
      "Sets up, registers and calls the Orlinde QC document component and its "
      "sibling servers.",
      "orlinde"};
  app.set_version_flag("-V,--version", kVersion);
  // One subcommand at most, so a later word that names another one is an argument.
  app.require_subcommand(0, 1);
  // Words no subcommand takes are collected here and reported by name below.
  app.allow_extras();
  app.footer(
      "\nEnvironment: ORLINDE_REGISTRY (the registry file, default /etc/orlinde/registry.reg),\n"
      "ORLINDE_EVENTLOG (a JSON-lines event-log file; default: the system log).\n"
      "Run 'orlinde SUBCOMMAND --help' (or 'orlinde help SUBCOMMAND') for each subcommand.");
  // CLI11 writes into these during parsing; empty afterwards means the option was not given, and
  // the environment is left as it was.
  std::string registry, eventlog;
  app.add_option("--registry", registry, "Registry file to use (sets ORLINDE_REGISTRY)")
      ->type_name("FILE");
  app.add_option("--eventlog", eventlog, "Event-log file to use (sets ORLINDE_EVENTLOG)")
      ->type_name("FILE");

  // Holds the runners, and through them the option storage, until parsing and the run are over. No
  // element is added after the loop, so the pointer to a runner taken later stays valid.
  std::vector<std::pair<CLI::App*, Runner>> runners;
  for (const Subcommand& s : kSubcommands) {
    CLI::App* sub = app.add_subcommand(s.name, s.description);
    sub->fallthrough();  // the global options may also follow the subcommand
    runners.emplace_back(sub, s.add(*sub));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
    // their text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const std::string where = Where(app);
    std::cerr << where << ": " << e.what() << " (see " << where << " --help)\n";
    return kExitUsage;
  }

  CLI::App* chosen = nullptr;
  Runner* runner = nullptr;
  for (auto& [sub, run] : runners) {
    // At most one subcommand can be parsed, so at most one row matches. Both pointers are set
    // together, so checking chosen also covers runner.
    if (sub->parsed()) chosen = sub, runner = &run;
  }
  // Only the first leftover word is reported. "orlinde frob" gives an unknown subcommand, "orlinde
  // --frob" an unknown option, and a surplus word after a subcommand is "unexpected". The words
  // after help are not in this list, since remaining() without an argument does not look into
  // subcommands.
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    const std::string& first = extra.front();
    if (!chosen && !first.starts_with("-")) {
      std::cerr << "orlinde: unknown subcommand \"" << first << "\" (see orlinde --help)\n";
    } else {
      const std::string where = Where(app);
      std::cerr << where << ": " << (first.starts_with("-") ? "unknown option " : "unexpected ")
                << "\"" << first << "\" (see " << where << " --help)\n";
    }
    return kExitUsage;
  }
  // Checked after the leftover words, so that a mistyped subcommand is named and only a command
  // line without one gets this message.
  if (!chosen) {
    std::cerr << "orlinde: a subcommand is required (see orlinde --help)\n";
    return kExitUsage;
  }

  // The last argument, 1, overwrites an existing variable, so the option wins over the
  // environment. This has to come before the runner is called, because the event-log path is
  // looked up from there.
  if (!registry.empty()) ::setenv("ORLINDE_REGISTRY", registry.c_str(), 1);
  if (!eventlog.empty()) ::setenv("ORLINDE_EVENTLOG", eventlog.c_str(), 1);
  const std::string where = Where(app);
  try {
    return (*runner)();
  } catch (const UsageError& e) {
    // The details go to standard output and the one-line reason to standard error, so each can be
    // redirected separately.
    std::cout << e.details();
    std::cerr << where << ": " << e.what() << "\n";
    return kExitUsage;
  } catch (const Failure& e) {
    std::cerr << where << ": " << e.what() << "\n";
    return kExitFailed;
  } catch (const com::Error& e) {
    std::cerr << where << ": " << e.what() << " (" << HexHresult(e.hresult()) << ")\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << where << ": " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace
}  // namespace orlinde::cli

int main(int argc, char** argv) {
  // Run's status passes through the output check, so even a --help whose text could not be written
  // ends in failure.
  return orlinde::cli::CheckedOutput(orlinde::cli::Run(argc, argv));
}
