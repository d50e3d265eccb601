# Fails when product code reaches a C library or a Linux-only facility outside
# the folder that may use it:
#   platform/linux/     sd-event, sd-bus (<systemd/...>), inotify, eventfd, O_PATH, libplist
#   platform/libplist/  libplist (<plist/...>)
#   upkeep/transfer/    libcurl (<curl/...>), in the transfer worker only
# Everything else (UpdateChecker/, upkeep/, platform/ and platform/sim/) is
# written against the platform layer alone.
file(GLOB_RECURSE files
     "${ROOT}/UpdateChecker/*.cpp" "${ROOT}/UpdateChecker/*.h"
     "${ROOT}/upkeep/*.cpp" "${ROOT}/upkeep/*.h"
     "${ROOT}/platform/*.cpp" "${ROOT}/platform/*.h")
set(bad "")
foreach(f IN LISTS files)
  if(f MATCHES "/platform/linux/")
    continue()
  endif()
  set(forbidden "#include[ \t]*<(systemd/|sys/inotify|sys/eventfd)|O_PATH")
  if(NOT f MATCHES "/platform/libplist/")
    string(APPEND forbidden "|#include[ \t]*<plist/")
  endif()
  if(NOT f MATCHES "/upkeep/transfer/")
    string(APPEND forbidden "|#include[ \t]*<curl/")
  endif()
  file(STRINGS "${f}" lines REGEX "${forbidden}")
  if(lines)
    list(APPEND bad "${f}: ${lines}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "Facilities outside the folder that may use them:\n${bad}")
endif()
message(STATUS "layering ok")
