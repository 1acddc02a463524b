// orlinde: set up, register and call the QC document component and its siblings from a shell.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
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
#include "tools/orlinde/serve.h"
#include "tools/orlinde/setup.h"

namespace orlinde::cli {
namespace {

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
empty: the embedded backend uses no login) and maps the provider SQLOLEDB.1 to sqlite.
Then registers the three servers beside this program and installs their classes, where
that has not been done yet.

With --backend postgresql, DB names an existing PostgreSQL database (encoding UTF8; init
does not create it). init creates the component's tables in it from the PostgreSQL schema
(existing ones only with --force, which drops and recreates just those), enters the user
and the sample data as above, and writes Server, UserID and PWD to the registry key: the
component reads the password from the registry file, which is kept at mode 0600. The
password is read from --password-file or standard input, never from the command line.

Examples:
  ORLINDE_REGISTRY=$PWD/var/registry.reg orlinde init --data-dir var/data --sample ERP
  orlinde init --backend postgresql --server dbhost,5432 --user qc_app \
      --password-file /etc/orlinde/qc_app.password --sample erp)";

struct Globals {
  std::string registry;
  std::string eventlog;
};

void ApplyGlobals(const Globals& g) {
  if (!g.registry.empty()) ::setenv("ORLINDE_REGISTRY", g.registry.c_str(), 1);
  if (!g.eventlog.empty()) ::setenv("ORLINDE_EVENTLOG", g.eventlog.c_str(), 1);
}

int Main(int argc, char** argv) {
  CLI::App app{
      "Sets up, registers and calls the Orlinde QC document component and its "
      "sibling servers.",
      "orlinde"};
  app.set_version_flag("--version", "orlinde 1.0.0.2");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "\nEnvironment: ORLINDE_REGISTRY (the registry file, default /etc/orlinde/registry.reg),\n"
      "ORLINDE_EVENTLOG (a JSON-lines event-log file; default: the system log).\n"
      "Run 'orlinde SUBCOMMAND --help' for each subcommand.");
  Globals globals;
  app.add_option("--registry", globals.registry, "Registry file to use (sets ORLINDE_REGISTRY)")
      ->type_name("FILE");
  app.add_option("--eventlog", globals.eventlog, "Event-log file to use (sets ORLINDE_EVENTLOG)")
      ->type_name("FILE");

  // regsvr
  auto* regsvr = app.add_subcommand(
      "regsvr", "Register a server library (DllRegisterServer), or unregister it with -u");
  bool unregister = false;
  std::vector<std::string> libraries;
  regsvr->add_flag("-u,--unregister", unregister, "Call DllUnregisterServer instead");
  regsvr->add_option("LIBRARY", libraries, "Server libraries (.so)")->required();
  regsvr->footer("\nExample:\n  orlinde regsvr build/main/lib/libOrlinde.so");

  // install / uninstall
  auto* install = app.add_subcommand(
      "install", "Configure classes into the transaction catalog from their type information");
  std::vector<std::string> installIds;
  std::string application;
  install
      ->add_option("--application", application,
                   "Application name (default: the ProgID's first part)")
      ->type_name("NAME");
  install->add_option("PROGID", installIds, "Registered ProgIDs or {CLSID}s")->required();
  install->footer(
      "\nThe transaction attribute comes from the class's type information (the COM+\n"
      "custom data; none means NotSupported).\n\nExample:\n"
      "  orlinde install Orlinde.QC_ArtQc Felvaro.SM_User Istrimon.QC_Cate");
  auto* uninstall = app.add_subcommand("uninstall", "Remove classes from the transaction catalog");
  std::vector<std::string> uninstallIds;
  uninstall->add_option("PROGID", uninstallIds, "Configured ProgIDs or {CLSID}s")->required();

  // init
  auto* init = app.add_subcommand(
      "init", "Set up an ERP database (embedded, or on a PostgreSQL server) and its settings");
  InitOptions initOptions;
  std::string dataDir;
  std::string backend = "sqlite";
  std::string passwordFile;
  bool passwordStdin = false;
  bool noServers = false;
  init->add_option("--backend", backend, "sqlite (an embedded file, the default) or postgresql")
      ->check(CLI::IsMember({"sqlite", "postgresql"}))
      ->type_name("BACKEND");
  init->add_option("--server", initOptions.server,
                   "postgresql: HOST, HOST,PORT, HOST:PORT or SOCKETDIR[,PORT]")
      ->type_name("SERVER");
  init->add_option("--user", initOptions.user, "postgresql: the login")->type_name("LOGIN");
  auto* passwordFileOption =
      init->add_option("--password-file", passwordFile,
                       "postgresql: read the password from FILE (one trailing line break is "
                       "dropped)")
          ->type_name("FILE");
  init->add_flag("--password-stdin", passwordStdin,
                 "postgresql: read the password from standard input")
      ->excludes(passwordFileOption);
  init->add_option("--data-dir", dataDir,
                   "Directory for the database file (default $ORLINDE_DATA_DIR or "
                   "/var/lib/orlinde)")
      ->type_name("DIR");
  init->add_flag("--sample", initOptions.sample,
                 "Add sample articles, categories, AQL values and documents");
  init->add_flag("--force", initOptions.force,
                 "Replace an existing database file (or the component's tables) and existing "
                 "settings");
  init->add_flag("--no-servers", noServers, "Do not register or install the servers");
  init->add_option("DB", initOptions.db, "Database name (the vstrDB that callers pass)")
      ->required();
  init->footer(kInitFooter);

  // call
  auto* call = app.add_subcommand("call", "Call a method of a class late-bound through IDispatch");
  CallRequest request;
  bool json = false;
  call->add_flag("--json", json, "Print one JSON object instead of text");
  call->add_option("--out", request.outFiles,
                   "Write a byte-array result (a by-reference parameter, or 'return') to PATH")
      ->type_name("NAME=PATH")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  call->add_option("--server", request.remote.server,
                   "Call on an application server: unix:PATH or https://HOST:PORT")
      ->type_name("SERVER");
  call->add_option("--cert", request.remote.certFile, "https: the client certificate (PEM)")
      ->type_name("FILE");
  call->add_option("--key", request.remote.keyFile, "https: the client's private key (PEM)")
      ->type_name("FILE");
  call->add_option("--ca", request.remote.caFile, "https: the CA of the server's certificate")
      ->type_name("FILE");
  call->add_option("PROGID", request.progId, "The class, e.g. Orlinde.QC_ArtQc")->required();
  call->add_option("METHOD", request.method, "The method; leave out to list them");
  call->add_option("NAME=VALUE", request.assignments, "Arguments by parameter name");
  call->footer(kCallFooter);

  // idl
  auto* idl = app.add_subcommand("idl", "Print a server's type information as IDL");
  std::string idlTarget;
  idl->add_option("TARGET", idlTarget, "A registered ProgID or {CLSID}, or a server library")
      ->required();
  idl->footer(
      "\nThe IDL is generated from the description the server serves IDispatch and its\n"
      "registration from.\n\nExamples:\n  orlinde idl Orlinde.QC_ArtQc\n"
      "  orlinde idl build/main/lib/libFelvaro.so");

  // events
  auto* events = app.add_subcommand("events", "Print the event-log file's entries");
  EventsOptions eventsOptions;
  std::string eventFile;
  std::size_t last = 0;
  events->add_option("--file", eventFile, "The event-log file (default $ORLINDE_EVENTLOG)")
      ->type_name("FILE");
  events->add_option("--last", last, "Only the last N entries")->type_name("N");
  events->add_flag("-f,--follow", eventsOptions.follow,
                   "Keep printing new entries as they arrive (Ctrl-C ends)");
  events->footer(
      "\nEach entry shows its time, type, source, event ID, process and thread, then its\n"
      "message with its CR LF line breaks as lines.");

  // serve
  auto* serve = app.add_subcommand("serve",
                                   "Serve the configured classes to other processes "
                                   "and machines (the application server)");
  ServeOptions serveOptions;
  AddServeOptions(*serve, serveOptions);

  // A password on a command line is readable by every user of the machine and kept in shell
  // histories: refused before anything else, and never echoed.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--password" || a.starts_with("--password=")) {
      std::cerr << "orlinde: --password is refused: a password on the command line is "
                   "visible to other users (ps, /proc) and stays in shell history; use "
                   "--password-file FILE or --password-stdin\n";
      return kExitUsage;
    }
  }

  // A mistyped subcommand would otherwise only be told that one is required.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--registry" || a == "--eventlog") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    bool known = false;
    for (const CLI::App* s : app.get_subcommands({})) known = known || s->get_name() == a;
    if (!known) {
      std::cerr << "orlinde: unknown subcommand \"" << a << "\" (see orlinde --help)\n";
      return kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string where = "orlinde";
    for (const CLI::App* s : app.get_subcommands({})) {
      if (s->parsed()) where += " " + s->get_name();
    }
    std::cerr << where << ": " << e.what() << " (see " << where << " --help)\n";
    return kExitUsage;
  }
  ApplyGlobals(globals);

  CLI::App* sub = app.get_subcommands().front();
  const std::string name = sub->get_name();
  try {
    if (sub == regsvr) {
      RegisterServers(libraries, unregister, std::cout);
    } else if (sub == install) {
      InstallClasses(installIds, application, std::cout);
    } else if (sub == uninstall) {
      UninstallClasses(uninstallIds, std::cout);
    } else if (sub == init) {
      initOptions.servers = !noServers;
      if (backend == "postgresql") {
        initOptions.backend = Backend::kPostgresql;
        if (!dataDir.empty()) throw UsageError("--data-dir is for the embedded backend only");
        if (passwordFile.empty() && !passwordStdin) {
          throw UsageError(
              "--backend postgresql needs --password-file FILE or --password-stdin (never a "
              "password on the command line)");
        }
        if (initOptions.server.empty()) throw UsageError("--server is required");
        if (initOptions.user.empty()) throw UsageError("--user is required");
        initOptions.password = passwordStdin ? ReadPassword(std::cin, "standard input")
                                             : ReadPasswordFile(passwordFile);
      } else {
        if (!initOptions.server.empty() || !initOptions.user.empty() || !passwordFile.empty() ||
            passwordStdin) {
          throw UsageError(
              "--server, --user, --password-file and --password-stdin need --backend "
              "postgresql");
        }
        initOptions.dataDir = dataDir.empty() ? DefaultDataDir() : std::filesystem::path(dataDir);
      }
      RunInit(initOptions, std::cout);
    } else if (sub == idl) {
      std::cout << IdlOf(idlTarget);
    } else if (sub == events) {
      eventsOptions.file = EventLogPath(eventFile);
      if (events->count("--last") > 0) eventsOptions.last = last;
      RunEvents(eventsOptions, std::cout);
    } else if (sub == serve) {
      return RunServe(serveOptions);
    } else if (sub == call) {
      std::ostringstream notes;
      CallOutcome outcome = RunCall(request, notes);
      if (json) {
        std::cout << wire::EncodeOutcome(outcome) << "\n";
        std::cerr << notes.str();
      } else {
        std::cout << FormatOutcome(outcome) << notes.str();
      }
      if (com::FAILED(outcome.hresult)) {
        std::string description =
            outcome.error ? com::Utf16ToUtf8(outcome.error->description) : std::string();
        std::string what =
            outcome.invoked ? request.method + " failed" : "cannot create " + request.progId;
        std::cerr << "orlinde call: " << what << " with HRESULT " << HexHresult(outcome.hresult)
                  << (description.empty() ? "" : ": " + description) << "\n";
        return kExitFailed;
      }
    }
    return kExitOk;
  } catch (const UsageError& e) {
    std::cout << e.details();
    std::cerr << "orlinde " << name << ": " << e.what() << "\n";
    return kExitUsage;
  } catch (const Failure& e) {
    std::cerr << "orlinde " << name << ": " << e.what() << "\n";
    return kExitFailed;
  } catch (const com::Error& e) {
    std::cerr << "orlinde " << name << ": " << e.what() << " (" << HexHresult(e.hresult()) << ")\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << "orlinde " << name << ": " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace
}  // namespace orlinde::cli

int main(int argc, char** argv) {
  return orlinde::cli::Main(argc, argv);
}
