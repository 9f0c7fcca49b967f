# Installs the kit from BUILD_DIR into a fresh prefix under WORK_DIR, then configures, builds and
# runs a program outside the tree against it, through the CMake package and through pkg-config.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DCXX_FLAGS=... -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed command starts where it is installed: it finds the kit's library beside it.
run(${prefix}/bin/karvex list)

# The headers sit under their own prefix: a program's include path gets karvex/ and nothing else,
# and every header compiles on its own with only that path (no header leans on a flat name).
file(GLOB include_entries RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT include_entries STREQUAL "karvex")
  message(FATAL_ERROR "the installed include folder holds ${include_entries}, not only karvex/")
endif()
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${PKG_CONFIG} --cflags Qt6Widgets OUTPUT_VARIABLE qt_flags
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(qt_flags UNIX_COMMAND "${qt_flags}")
file(GLOB headers RELATIVE ${prefix}/include ${prefix}/include/karvex/*.h)
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${WORK_DIR}/headers/${unit}.cpp "#include <${header}>\n")
  run(c++ -std=c++20 -fPIC -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I${prefix}/include
      ${qt_flags} ${WORK_DIR}/headers/${unit}.cpp)
endforeach()

set(build ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/consumer)

# A component the kit does not have is reported as missing, not found.
set(asking ${WORK_DIR}/asking)
file(WRITE ${asking}/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.25)
project(asking LANGUAGES CXX)
find_package(Karvex 1.0 COMPONENTS Card Nonesuch)
if(Karvex_FOUND OR NOT Karvex_Card_FOUND)
  message(FATAL_ERROR "Karvex_FOUND=${Karvex_FOUND} Karvex_Card_FOUND=${Karvex_Card_FOUND}")
endif()
]])
run(${CMAKE_COMMAND} -S ${asking} -B ${asking}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix})

# The card component through pkg-config, with no CMake at all.
file(GLOB_RECURSE pc_file ${prefix}/karvex-card.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs karvex-card
                RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know karvex-card")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(c++ ${extra} -fPIC ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/consumer_pc)
run(${WORK_DIR}/consumer_pc)
