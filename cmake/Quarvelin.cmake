# Shared build helpers.

set(QUARVELIN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(QUARVELIN_NETNS_RUN ${QUARVELIN_ROOT}/scripts/netns-run)

if(QUARVELIN_SANITIZE)
  add_compile_options(-fsanitize=${QUARVELIN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUARVELIN_SANITIZE})
  if(QUARVELIN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    # Clang 14's function-type check cannot place its data beside a coroutine's split-off
    # parts ("Cannot represent a difference across sections"); GCC has no such check.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options(-fno-sanitize=function)
    endif()
  endif()
  # GCC names the sanitizer it builds with in these macros; clang 14 only answers
  # __has_feature, so the checks that read them get them here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(QUARVELIN_SANITIZE MATCHES "address")
      add_compile_definitions(__SANITIZE_ADDRESS__=1)
    endif()
    if(QUARVELIN_SANITIZE MATCHES "thread")
      add_compile_definitions(__SANITIZE_THREAD__=1)
    endif()
  endif()
  # GCC 12 warns that ThreadSanitizer does not model std::atomic_thread_fence wherever Asio's
  # reference counts and fenced blocks inline one (from system headers, yet it reaches us).
  if(QUARVELIN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QUARVELIN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

add_compile_options(-Wall -Wextra -Wshadow)
# Off by default so a newer compiler's new warnings do not break a newcomer's build; CI turns
# it on. Third-party headers come in through imported targets, hence as system includes whose
# warnings never reach us.
if(QUARVELIN_WERROR)
  add_compile_options(-Werror)
endif()

# Programs the thread-sanitizer run builds and runs (label "tsan").
add_custom_target(tsan_tests)
# Every GoogleTest program (label "cxx"): the sanitizer runs build only these.
add_custom_target(cxx_tests)

# quarvelin_asio_frame_warning_off(<sources...>)
# GCC 12 at -O2 sees some Asio coroutines' frames come from aligned_alloc (inside Asio's own
# operator new for awaitable frames) and go back through Asio's operator delete, and calls the
# pair mismatched: a false -Wmismatched-new-delete, silenced only in the sources that show it.
# Called in the directory that declares the sources' target.
function(quarvelin_asio_frame_warning_off)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()

# QUARVELIN_TEST_OPTIMIZE: an optimisation flag for the test programs' own sources only (CI's
# plain tree: -O1, a fifth less compile time than -O2); the libraries and the programs that
# ship keep the build type's.
set(QUARVELIN_TEST_OPTIMIZE "" CACHE STRING "Optimisation flag for the test programs' own sources")

# quarvelin_tests(DIR <dir> LIBS <libs...> [LABELS <labels...>])
# Makes one GoogleTest program per <dir>/*_test.cpp, labelled cxx, LABELS and the labels
# its own source declares in a line "// ctest labels: <label> [<label>...]", so that a
# renamed or moved test keeps them ("tsan": also built and run under ThreadSanitizer).
# A file named *_netns_test.cpp runs inside the project's network-namespace runner;
# *_netns2_test.cpp inside its two-namespace variant. Without QUARVELIN_TESTS the programs
# are declared (so the libraries' settings on them resolve) but left out of the default build.
function(quarvelin_tests)
  cmake_parse_arguments(QT "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${QT_DIR}/*_test.cpp)
  set(exclude "")
  if(NOT QUARVELIN_TESTS)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${exclude} ${src})
    target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(QUARVELIN_TEST_OPTIMIZE)
      target_compile_options(${name} PRIVATE ${QUARVELIN_TEST_OPTIMIZE})
    endif()
    set(labels cxx ${QT_LABELS})
    file(STRINGS ${src} declared REGEX "^// *ctest labels")
    foreach(line IN LISTS declared)
      if(NOT line MATCHES "^// ctest labels: ([a-z0-9_]+( [a-z0-9_]+)*)$")
        message(FATAL_ERROR "${src}: write the labels as \"// ctest labels: <label> [<label>...]\", not \"${line}\"")
      endif()
      string(REPLACE " " ";" own "${CMAKE_MATCH_1}")
      list(APPEND labels ${own})
    endforeach()
    list(REMOVE_DUPLICATES labels)
    add_dependencies(cxx_tests ${name})
    set(environment "QUARVELIN_ROOT=${QUARVELIN_ROOT};QUARVELIN_BUILD=${CMAKE_BINARY_DIR}")
    if("tsan" IN_LIST labels)
      add_dependencies(tsan_tests ${name})
      list(APPEND environment "TSAN_OPTIONS=halt_on_error=1:suppressions=${QUARVELIN_ROOT}/scripts/tsan.supp")
    endif()
    # COST: without timing data from an earlier run (a fresh clone), ctest starts the
    # costliest first; the namespace suites run real peers and take longest.
    set(cost 1)
    if(name MATCHES "_netns2_test$")
      add_test(NAME ${name} COMMAND ${QUARVELIN_NETNS_RUN} --two -- $<TARGET_FILE:${name}>)
      list(APPEND labels netns)
      set(cost 10)
    elseif(name MATCHES "_netns_test$")
      add_test(NAME ${name} COMMAND ${QUARVELIN_NETNS_RUN} -- $<TARGET_FILE:${name}>)
      list(APPEND labels netns)
      set(cost 10)
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600 COST ${cost} ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# QUARVELIN_UNITY: each library compiles its sources in batches (CMake's unity build), so the
# Asio, Beast and JSON templates its sources share are instantiated and compiled once per
# batch rather than once per source (CI's sanitizer trees: half the CPU of their libraries).
# GCC then takes each source of a batch for a header and warns (-Wsubobject-linkage) where a
# type of it uses the source's own anonymous-namespace types, which it allows in a main file
# only: that is the batching's doing, so the warning is off there and stays on in every tree
# that compiles sources one by one. A source with options of its own is left out of a batch.
option(QUARVELIN_UNITY "Compile each library's sources in batches (unity build)" OFF)
function(quarvelin_unity target)
  if(NOT QUARVELIN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quarvelin_library(<name> DIR <dir> [DEPS <public libs...>] [PRIVATE_DEPS <libs...>])
# A library of every <dir>/src/*.cpp with <dir>/include as its public include folder.
function(quarvelin_library name)
  cmake_parse_arguments(QL "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB lib_sources CONFIGURE_DEPENDS ${QL_DIR}/src/*.cpp ${QL_DIR}/src/*.c)
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${QL_DIR}/include PRIVATE ${QL_DIR}/src)
    target_link_libraries(${name} PUBLIC ${QL_DEPS} PRIVATE ${QL_PRIVATE_DEPS})
    quarvelin_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QL_DIR}/include)
    target_link_libraries(${name} INTERFACE ${QL_DEPS})
  endif()
endfunction()

# quarvelin_fuzzer(<name> SOURCES <srcs...> LIBS <libs...>)
# A libFuzzer program, built only with QUARVELIN_FUZZ (clang); ctest runs it briefly. Seeds
# committed in fuzz/corpus/<name>/ beside the calling CMakeLists.txt are read at each run;
# what the run finds goes to a folder of the build tree, never into the seeds.
function(quarvelin_fuzzer name)
  cmake_parse_arguments(QF "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QUARVELIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${QF_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  target_link_libraries(${name} PRIVATE ${QF_LIBS})
  set(seconds $ENV{QUARVELIN_FUZZ_SECONDS})
  if(NOT seconds)
    set(seconds 20)
  endif()
  set(corpus "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${seconds} -max_len=70000 -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# quarvelin_go_program(<target> <output> <source dir> <comment>)
# Builds the Go program in <source dir> into <output>, offline in GOPATH mode over Debian's
# Go sources (no module download, no proxy), as target <target>. The build cache is Go's
# own (per user), so other build trees reuse it. Only when go is installed.
find_program(QUARVELIN_GO go)
function(quarvelin_go_program target output dir comment)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPROXY=off GOFLAGS=
      GOPATH=${CMAKE_CURRENT_BINARY_DIR}/gopath:/usr/share/gocode
      ${QUARVELIN_GO} build -o ${output} .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/main.go
    COMMENT "${comment}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
