# Checks one set of radio settings as a configure would:
#   cmake -DPRESET=<name> "-DOVERRIDES=<setting>=<value>;..." -P radio_settings_check.cmake
# prints "settings: <summary>" when they pass, the configure error otherwise.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/RadioSettings.cmake)
tavrel_radio_definitions(settings ${PRESET} ${OVERRIDES})
message("settings: ${settings_SUMMARY}")
message("definitions: ${settings}")
