# Host tests: GoogleTest executables whose cases CTest runs one process each,
# so the firmware's static state starts fresh for every case, as after reset.
find_package(GTest REQUIRED)
include(GoogleTest)

# tavrel_add_test(<name> SOURCES <files...> [FIRMWARE <object groups...>] [LIBS <libs...>])
# FIRMWARE names the firmware groups linked in (fw_startup, fw_board, fw_radio,
# fw_app); a test supplies fakes for what it leaves out.
function(tavrel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;FIRMWARE;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_FIRMWARE} ${T_LIBS} vboard GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
endfunction()
