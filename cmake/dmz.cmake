# One library per folder, declared with dmz_library; one test binary per folder, with dmz_test.
# The DEPS lists are the dependency diagram of the project.

set(DMZ_WARNINGS -Wall -Wextra -Werror)
if(DMZ_SANITIZE)
  # GCC 12 reports false "maybe uninitialized" warnings inside std::regex and std::function once
  # the sanitizers instrument them.
  list(APPEND DMZ_WARNINGS -Wno-maybe-uninitialized)
endif()

# dmz_library(NAME name SRCS a.cpp b.cpp DEPS lib...)
function(dmz_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${DMZ_WARNINGS} ${DMZ_INSTRUMENT})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# dmz_test(NAME name SRCS a_test.cpp DEPS lib... [LABELS l...])
function(dmz_test)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${DMZ_WARNINGS} ${DMZ_INSTRUMENT})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
