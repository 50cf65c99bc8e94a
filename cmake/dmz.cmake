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

# The Beast/Asio translation units cost over a minute and 1.5 GB each at -O2 -g, and about five
# minutes and 3 GB under the sanitizers: they build with line tables only (enough for stack
# traces and profiles), and without optimisation under the sanitizers.
# dmz_asio_sources(file.cpp ...)
function(dmz_asio_sources)
  if(DMZ_SANITIZE)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-O0;-g1")
  else()
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-g1")
  endif()
endfunction()
