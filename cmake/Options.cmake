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

# qrl_add_library(qrl_<folder> SOURCES... [DEPS targets...]): the library of
# the subsystem folder src/<folder> it is called from. Its include root (in
# the build tree) holds one entry, <folder>, a link to the folder, so that
# "<folder>/File.h" resolves for the library and for what links it: a folder
# reaches only itself and the folders its DEPS reach, and an include of any
# other folder fails to build.
function(qrl_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name STREQUAL "qrl_${folder}")
    message(FATAL_ERROR "The library of src/${folder} is qrl_${folder}, not ${name}")
  endif()
  set(include_root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qrl_options)
endfunction()
