# Project-wide warning flags, applied per target with libostrel_warnings(<target>).
function(libostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
endfunction()
