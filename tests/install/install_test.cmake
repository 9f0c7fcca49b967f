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
# and every header compiles on its own with only what the package gives (no header leans on a
# flat name or on a header it does not include).
file(GLOB include_entries RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT include_entries STREQUAL "karvex")
  message(FATAL_ERROR "the installed include folder holds ${include_entries}, not only karvex/")
endif()
set(each_header ${WORK_DIR}/each_header)
file(GLOB headers RELATIVE ${prefix}/include ${prefix}/include/karvex/*.h)
set(units)
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${each_header}/${unit}.cpp "#include <${header}>\n")
  list(APPEND units ${unit}.cpp)
endforeach()
file(WRITE ${each_header}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(each_header LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Karvex 1.0 REQUIRED)
add_library(each_header OBJECT ${units})
target_compile_options(each_header PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(each_header PRIVATE Karvex::Card Karvex::Widgets Karvex::Simulator)
")
run(${CMAKE_COMMAND} -S ${each_header} -B ${each_header}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${each_header}/build)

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

# A program that asks for the card component alone does not need Qt's widgets.
set(card_only ${WORK_DIR}/card_only)
file(WRITE ${card_only}/CMakeLists.txt [[
cmake_minimum_required(VERSION 3.25)
project(card_only LANGUAGES CXX)
find_package(Karvex 1.0 REQUIRED COMPONENTS Card Simulator)
if(TARGET Qt6::Widgets OR TARGET Qt6::Gui)
  message(FATAL_ERROR "asking for the card component brought in Qt's widgets")
endif()
]])
run(${CMAKE_COMMAND} -S ${card_only} -B ${card_only}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix})

# The card component through pkg-config, with no CMake at all.
find_program(PKG_CONFIG pkg-config REQUIRED)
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
