# Fails when code above the platform layer includes a C library or kernel
# header that only the Linux backend may use.
file(GLOB_RECURSE files "${ROOT}/UpdateChecker/*.cpp" "${ROOT}/UpdateChecker/*.h"
     "${ROOT}/platform/*.h")
set(bad "")
foreach(f IN LISTS files)
  if(f MATCHES "/platform/(linux|sim)/")
    continue()
  endif()
  file(STRINGS "${f}" lines REGEX "#include[ \t]*<(systemd|plist|curl|sys/inotify|sys/eventfd)")
  if(lines)
    list(APPEND bad "${f}: ${lines}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "Linux headers above the platform layer:\n${bad}")
endif()
message(STATUS "layering ok")
