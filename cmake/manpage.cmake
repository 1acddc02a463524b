# orlinde(1) from the command's own help: `orlinde --help`, then `orlinde SUB --help` for each
# subcommand it lists, so the page follows the command.
#   cmake -DORLINDE=path/to/orlinde -DVERSION=x -DOUT=orlinde.1 -DREGISTRY=path -DDATADIR=dir
#         -P manpage.cmake
function(help out)
  execute_process(COMMAND ${ORLINDE} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc
    ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ORLINDE} ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Verbatim text for roff: backslashes escaped, a leading dot or quote neutralised.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help(main)
# The subcommand names: the first word of each line under "Subcommands:".
set(subs "")
set(in_subs FALSE)
string(REPLACE "\n" ";" lines "${main}")
foreach(line IN LISTS lines)
  if(line MATCHES "^Subcommands:")
    set(in_subs TRUE)
  elseif(in_subs AND line MATCHES "^  ([a-z][a-z0-9-]*)")
    list(APPEND subs ${CMAKE_MATCH_1})
  elseif(in_subs AND NOT line MATCHES "^ ")
    set(in_subs FALSE)
  endif()
endforeach()
if(NOT subs)
  message(FATAL_ERROR "no subcommands found in `orlinde --help`")
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH, where set, for a reproducible page
roff(main_text "${main}")
set(page ".TH ORLINDE 1 \"${date}\" \"Orlinde ${VERSION}\" \"User Commands\"
.SH NAME
orlinde \\- set up, register and call the Orlinde QC document component
.SH SYNOPSIS
.B orlinde
[\\fB\\-\\-registry\\fR \\fIFILE\\fR] [\\fB\\-\\-eventlog\\fR \\fIFILE\\fR] \\fISUBCOMMAND\\fR ...
.SH DESCRIPTION
.nf
${main_text}
.fi
.SH SUBCOMMANDS
")
foreach(sub IN LISTS subs)
  help(text ${sub})
  roff(text "${text}")
  string(APPEND page ".SS ${sub}\n.nf\n${text}\n.fi\n")
endforeach()
string(APPEND page ".SH FILES
.TP
.I ${REGISTRY}
the registry file (class registrations, the transaction catalog, each database's settings)
unless \\fBORLINDE_REGISTRY\\fR names another
.TP
.I ${DATADIR}
the service account's data directory
.SH SEE ALSO
The README, deploying.md, orlinde.md and postgresql.md in the package's documentation
directory (/usr/share/doc/orlinde, or \\fIPREFIX\\fR/share/doc/orlinde).
")
file(WRITE "${OUT}" "${page}")
