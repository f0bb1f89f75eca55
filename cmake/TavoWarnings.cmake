# Warnings for our own code; third-party headers come in as system includes.
option(TAVO_WERROR "Treat warnings in our own code as errors" ON)
add_library(tavo_warnings INTERFACE)
# -Wno-deprecated-declarations: libstdc++ 12's stable_sort calls its own
# get_temporary_buffer, which it marks deprecated for C++23.
target_compile_options(tavo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
                                               -Wno-unused-command-line-argument
                                               -Wno-deprecated-declarations)
if(TAVO_WERROR)
  target_compile_options(tavo_warnings INTERFACE -Werror)
endif()
