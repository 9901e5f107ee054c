# Host tests: GoogleTest executables whose cases CTest runs one process each,
# so the firmware's static state starts fresh for every case, as after reset.
find_package(GTest REQUIRED)
include(GoogleTest)

# tavrel_add_test(<name> SOURCES <files...> [FIRMWARE <object groups...>] [LIBS <libs...>]
#                 [PREFIX <prefix>] [FILTER <gtest filter>] [PROPERTIES <CTest properties...>])
# FIRMWARE names the firmware groups linked in (fw_startup, fw_board, fw_radio,
# fw_app); a test supplies fakes for what it leaves out. PREFIX goes before
# each case's name in CTest. FILTER (a --gtest_filter) chooses the cases
# CTest lists. PROPERTIES are set on every case.
function(tavrel_add_test name)
  cmake_parse_arguments(T "" "PREFIX;FILTER" "SOURCES;FIRMWARE;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_FIRMWARE} ${T_LIBS} vboard GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # A test's own sources only drive the simulator and the firmware, which
  # keep their optimisation: -O1 without link-time code compiles them in a
  # quarter less time and keeps the warnings that need flow analysis. The
  # programs linked with link-time optimisation (the benchmarks) keep -O3.
  target_compile_options(${name} PRIVATE
    "$<$<AND:$<CONFIG:Release>,$<NOT:$<BOOL:$<TARGET_PROPERTY:TAVREL_LINK_OPTIMISED>>>>:-O1;-fno-lto>")
  tavrel_list_tests(${name} PREFIX "${T_PREFIX}" FILTER "${T_FILTER}" PROPERTIES ${T_PROPERTIES})
endfunction()

# tavrel_list_tests(<test executable> [PREFIX <prefix>] [FILTER <gtest filter>]
#                   [PROPERTIES <CTest properties...>])
# Lists the executable's cases in CTest (again, for a second list of the same
# cases under another prefix and with other properties).
function(tavrel_list_tests name)
  cmake_parse_arguments(T "" "PREFIX;FILTER" "PROPERTIES" ${ARGN})
  set(extra)
  if(T_FILTER)
    list(APPEND extra TEST_FILTER "${T_FILTER}")
  endif()
  if(T_PROPERTIES)
    list(APPEND extra PROPERTIES ${T_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${T_PREFIX}" ${extra})
endfunction()
