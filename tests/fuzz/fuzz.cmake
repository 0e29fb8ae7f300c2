# libFuzzer build of the index-file loader (option VORN_BUILD_FUZZ; clang only).
#
# The engine sources are compiled a second time into `tarn_fuzz` with coverage
# instrumentation for libFuzzer plus AddressSanitizer and UndefinedBehavior-
# Sanitizer (every UB report aborts), so the regular `tarn` library and the
# tests of the same build tree stay uninstrumented. Targets:
#   fuzz_load_index  the fuzzer (tests/fuzz/run_fuzz.sh runs it)
#   vorn_make_seeds  writes valid files of every kind as the seed corpus
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VORN_BUILD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(VORN_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

set(_vorn_fuzz_sources)
foreach(c ${TARN_COMPONENTS})
  get_target_property(_srcs ${c} SOURCES)
  list(APPEND _vorn_fuzz_sources ${_srcs})
endforeach()

add_library(tarn_fuzz STATIC ${_vorn_fuzz_sources})
target_include_directories(tarn_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/engine)
target_compile_options(tarn_fuzz PRIVATE ${TARN_CXX_FLAGS} -fsanitize=fuzzer-no-link ${VORN_FUZZ_SANITIZE})
target_link_libraries(tarn_fuzz PUBLIC vorn_openblas Threads::Threads)
target_compile_definitions(tarn_fuzz PRIVATE ${TARN_ISA_HAVE})
# The kernel variants, each compiled again with its own instruction set and
# the same instrumentation.
foreach(v ${TARN_ISA_TARGETS})
  add_library(${v}_fuzz OBJECT ${TARN_ISA_SOURCES})
  target_include_directories(${v}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(${v}_fuzz PRIVATE vorn_openblas)
  get_target_property(_defs ${v} COMPILE_DEFINITIONS)
  get_target_property(_opts ${v} COMPILE_OPTIONS)
  target_compile_definitions(${v}_fuzz PRIVATE ${_defs})
  target_compile_options(${v}_fuzz PRIVATE ${_opts} -fsanitize=fuzzer-no-link ${VORN_FUZZ_SANITIZE})
  target_sources(tarn_fuzz PRIVATE $<TARGET_OBJECTS:${v}_fuzz>)
endforeach()

function(vorn_fuzz_program name source link_sanitizers)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_compile_options(${name} PRIVATE -O2 ${VORN_FUZZ_SANITIZE})
  target_link_options(${name} PRIVATE ${link_sanitizers})
  target_link_libraries(${name} PRIVATE tarn_fuzz)
endfunction()

vorn_fuzz_program(fuzz_load_index tests/fuzz/fuzz_load_index.cpp -fsanitize=fuzzer,address,undefined)
target_compile_options(fuzz_load_index PRIVATE -fsanitize=fuzzer)
# The seed writer has its own main(); it links the sanitizer runtimes, whose
# default coverage callbacks satisfy the instrumented engine objects.
vorn_fuzz_program(vorn_make_seeds tests/fuzz/make_seeds.cpp -fsanitize=address,undefined)
