# One interface target carries the project's warning flags and, when asked for,
# the sanitizer flags; every project target links it PRIVATE.
add_library(movo_warnings INTERFACE)
target_compile_options(movo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)

if(MOVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
