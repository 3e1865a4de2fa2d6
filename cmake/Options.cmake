# Warnings and sanitizer flags shared by every target of the project.
add_library(qrl_options INTERFACE)
target_compile_options(qrl_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wno-format-nonliteral)
if(QRL_WERROR)
  target_compile_options(qrl_options INTERFACE -Werror)
endif()

if(QRL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QRL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QRL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QRL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzzing: every target gets coverage instrumentation and AddressSanitizer +
# UndefinedBehaviorSanitizer; the fuzz targets themselves link libFuzzer.
if(QRL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QRL_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qrl_add_library(name SOURCES... [DEPS targets...]): one library per subsystem folder.
function(qrl_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qrl_options)
endfunction()
