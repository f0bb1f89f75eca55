# Warnings for our own code; third-party headers come in as system includes.
add_library(tavo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tavo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
else()
  target_compile_options(tavo_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers
                                                 -Wno-unused-command-line-argument)
endif()
