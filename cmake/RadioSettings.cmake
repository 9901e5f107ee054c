# The board's radio settings, chosen when the build is configured: a preset
# for a region (TAVREL_RADIO_PRESET) whose values single cache options may
# override, each checked against what the SX1276 and the board support.
#
#   cmake -S . -B build/host-eu868 -DTAVREL_RADIO_PRESET=eu868
#   cmake -S . -B build/host -DTAVREL_LORA_SPREADING_FACTOR=10   # cn470 at SF10
#
# The firmware (Test/test.cpp) and the runner's scripted peer receive them as
# compile definitions; tavrel_radio_definitions() gives them for any preset.

# Presets, one value per setting in the order of kTavrelRadioSettings:
# frequency (Hz), TX power (dBm, PA_BOOST), bandwidth (kHz), spreading
# factor, coding rate, preamble (symbols), symbol timeout (symbols),
# implicit header, step period (ms).
set(TAVREL_RADIO_PRESETS cn470 eu868 us915 eu433)
set(TAVREL_RADIO_PRESET_cn470 470000000 20 125 9 4/5 8 5 OFF 2000)
set(TAVREL_RADIO_PRESET_eu868 868100000 14 125 7 4/5 8 5 OFF 2000)
set(TAVREL_RADIO_PRESET_us915 902300000 20 125 10 4/5 8 5 OFF 2000)
set(TAVREL_RADIO_PRESET_eu433 433175000 10 125 12 4/5 8 5 OFF 2000)
set(kTavrelRadioSettings
  TAVREL_RF_FREQUENCY TAVREL_TX_OUTPUT_POWER TAVREL_LORA_BANDWIDTH
  TAVREL_LORA_SPREADING_FACTOR TAVREL_LORA_CODINGRATE TAVREL_LORA_PREAMBLE_LENGTH
  TAVREL_LORA_SYMBOL_TIMEOUT TAVREL_LORA_IMPLICIT_HEADER TAVREL_STEP_PERIOD_MS)

# The board's split between its low-band and high-band RF paths
# (RF_MID_BAND_THRESH in Board/sx1276-board.h).
set(TAVREL_RF_MID_BAND_THRESH 525000000)

function(_tavrel_radio_fail name value why)
  message(FATAL_ERROR "radio settings: ${name}=${value}: ${why}")
endfunction()

function(_tavrel_require_integer name value)
  if(NOT "${value}" MATCHES "^-?[0-9]+$")
    _tavrel_radio_fail(${name} "${value}" "not a whole number")
  endif()
endfunction()

# tavrel_radio_definitions(<out-var> <preset> [<setting>=<value>...]):
# the preset's values with the given overrides, checked; <out-var> gets the
# compile definitions and <out-var>_SUMMARY a one-line description.
function(tavrel_radio_definitions out preset)
  if(NOT preset IN_LIST TAVREL_RADIO_PRESETS)
    string(REPLACE ";" ", " known "${TAVREL_RADIO_PRESETS}")
    _tavrel_radio_fail(TAVREL_RADIO_PRESET "${preset}" "unknown preset (one of ${known})")
  endif()
  set(values ${TAVREL_RADIO_PRESET_${preset}})
  foreach(name IN LISTS kTavrelRadioSettings)
    list(POP_FRONT values ${name})
  endforeach()
  foreach(override IN LISTS ARGN)
    if(NOT override MATCHES "^([A-Z_]+)=(.*)$" OR NOT CMAKE_MATCH_1 IN_LIST kTavrelRadioSettings)
      message(FATAL_ERROR "radio settings: bad override '${override}'")
    endif()
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()

  # Frequency: the SX1276 synthesises 137 to 1020 MHz; its specified bands
  # are 137-175, 410-525 (the board's low-band path, up to
  # RF_MID_BAND_THRESH) and 862-1020 MHz (the high-band path).
  set(f ${TAVREL_RF_FREQUENCY})
  _tavrel_require_integer(TAVREL_RF_FREQUENCY "${f}")
  if(f LESS 137000000 OR f GREATER 1020000000)
    _tavrel_radio_fail(TAVREL_RF_FREQUENCY ${f} "outside 137000000..1020000000 Hz, the SX1276's range")
  endif()
  if(f GREATER TAVREL_RF_MID_BAND_THRESH)
    set(port "high-band port, above ${TAVREL_RF_MID_BAND_THRESH} Hz")
  else()
    set(port "low-band port, up to ${TAVREL_RF_MID_BAND_THRESH} Hz")
  endif()
  if((f GREATER 175000000 AND f LESS 410000000) OR (f GREATER 525000000 AND f LESS 862000000))
    message(WARNING "radio settings: TAVREL_RF_FREQUENCY=${f} lies between the SX1276's specified "
      "bands (137-175, 410-525, 862-1020 MHz): it would leave by the board's ${port}, "
      "matched for neither")
  endif()

  # Power: the board's output is PA_BOOST, +2 to +17 dBm, and +18 to +20 dBm
  # with the high-power DAC, which draws about 120 mA: the driver then raises
  # the over-current limit from 100 to 140 mA.
  set(p ${TAVREL_TX_OUTPUT_POWER})
  _tavrel_require_integer(TAVREL_TX_OUTPUT_POWER "${p}")
  if(p LESS 2 OR p GREATER 20)
    _tavrel_radio_fail(TAVREL_TX_OUTPUT_POWER ${p} "PA_BOOST gives +2 to +20 dBm")
  endif()
  if(p GREATER 17)
    set(pa "PA_BOOST high power, over-current limit 140 mA")
  else()
    set(pa "PA_BOOST, over-current limit 100 mA")
  endif()

  # Bandwidth: the LoRa bandwidths the driver programs.
  set(bw ${TAVREL_LORA_BANDWIDTH})
  if(NOT bw MATCHES "^(125|250|500)$")
    _tavrel_radio_fail(TAVREL_LORA_BANDWIDTH "${bw}" "the LoRa bandwidth in kHz: 125, 250 or 500")
  endif()

  # Spreading factor 6..12; SF6 only with an implicit header.
  set(sf ${TAVREL_LORA_SPREADING_FACTOR})
  _tavrel_require_integer(TAVREL_LORA_SPREADING_FACTOR "${sf}")
  if(sf LESS 6 OR sf GREATER 12)
    _tavrel_radio_fail(TAVREL_LORA_SPREADING_FACTOR ${sf} "the spreading factor is 6 to 12")
  endif()
  if(TAVREL_LORA_IMPLICIT_HEADER)
    set(ih 1)
    set(ih_text "implicit header, ")
  else()
    set(ih 0)
    set(ih_text "")
  endif()
  if(sf EQUAL 6 AND NOT ih)
    _tavrel_radio_fail(TAVREL_LORA_SPREADING_FACTOR 6
      "SF6 works only with an implicit header (TAVREL_LORA_IMPLICIT_HEADER=ON)")
  endif()

  # Coding rate 4/5..4/8.
  set(cr ${TAVREL_LORA_CODINGRATE})
  if(NOT cr MATCHES "^4/([5-8])$")
    _tavrel_radio_fail(TAVREL_LORA_CODINGRATE "${cr}" "the coding rate is 4/5, 4/6, 4/7 or 4/8")
  endif()
  set(cr_denominator ${CMAKE_MATCH_1})

  # Preamble: 6 symbols at least (the modem's minimum), 16 bits.
  set(pre ${TAVREL_LORA_PREAMBLE_LENGTH})
  _tavrel_require_integer(TAVREL_LORA_PREAMBLE_LENGTH "${pre}")
  if(pre LESS 6 OR pre GREATER 65535)
    _tavrel_radio_fail(TAVREL_LORA_PREAMBLE_LENGTH ${pre} "the preamble is 6 to 65535 symbols")
  endif()

  # Symbol timeout: the modem's 10-bit field, 4 symbols at least.
  set(st ${TAVREL_LORA_SYMBOL_TIMEOUT})
  _tavrel_require_integer(TAVREL_LORA_SYMBOL_TIMEOUT "${st}")
  if(st LESS 4 OR st GREATER 1023)
    _tavrel_radio_fail(TAVREL_LORA_SYMBOL_TIMEOUT ${st} "the symbol timeout is 4 to 1023 symbols")
  endif()

  # Step period: each send must be over before the next step. The words are
  # five bytes with a CRC; low-data-rate optimisation from 16 ms symbols on.
  set(step ${TAVREL_STEP_PERIOD_MS})
  _tavrel_require_integer(TAVREL_STEP_PERIOD_MS "${step}")
  math(EXPR symbol_us "(1 << ${sf}) * 1000 / ${bw}")
  set(de 0)
  if(symbol_us GREATER_EQUAL 16000)
    set(de 1)
  endif()
  math(EXPR bits "8 * 5 - 4 * ${sf} + 28 + 16 - 20 * ${ih}")
  math(EXPR per_group "4 * (${sf} - 2 * ${de})")
  set(groups 0)
  if(bits GREATER 0)
    math(EXPR groups "(${bits} + ${per_group} - 1) / ${per_group}")
  endif()
  math(EXPR air_us "((4 * ${pre} + 17) * ${symbol_us}) / 4 + (8 + ${groups} * ${cr_denominator}) * ${symbol_us}")
  math(EXPR air_ms "(${air_us} + 999) / 1000")
  # The application gives a send 3000 ms (TX_TIMEOUT_MS) before it reports a
  # transmit timeout.
  if(air_ms GREATER_EQUAL 3000)
    message(FATAL_ERROR "radio settings: a five-byte word takes ${air_ms} ms on air at SF${sf}, "
      "${bw} kHz, ${cr}, preamble ${pre}: more than the application's 3000 ms transmit timeout")
  endif()
  if(step LESS_EQUAL air_ms OR step GREATER 3600000)
    _tavrel_radio_fail(TAVREL_STEP_PERIOD_MS ${step}
      "a step must outlast the word's ${air_ms} ms on air, and be at most 3600000 ms")
  endif()

  set(${out}
    TAVREL_RF_FREQUENCY=${f} TAVREL_TX_OUTPUT_POWER=${p} TAVREL_LORA_BANDWIDTH_KHZ=${bw}
    TAVREL_LORA_SPREADING_FACTOR=${sf} TAVREL_LORA_CODINGRATE_DENOMINATOR=${cr_denominator}
    TAVREL_LORA_PREAMBLE_LENGTH=${pre} TAVREL_LORA_SYMBOL_TIMEOUT=${st}
    TAVREL_LORA_IMPLICIT_HEADER=${ih} TAVREL_STEP_PERIOD_MS=${step}
    PARENT_SCOPE)
  set(${out}_SUMMARY
    "${preset}: ${f} Hz (${port}), ${p} dBm (${pa}), SF${sf}, ${bw} kHz, ${cr}, preamble ${pre}, symbol timeout ${st}, ${ih_text}step ${step} ms"
    PARENT_SCOPE)
endfunction()

# Run as a script (cmake -P), only the checks are wanted.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

# The build's own settings: the preset, then any value set on its own.
set(TAVREL_RADIO_PRESET cn470 CACHE STRING "radio preset: cn470, eu868, us915 or eu433")
set_property(CACHE TAVREL_RADIO_PRESET PROPERTY STRINGS ${TAVREL_RADIO_PRESETS})
set(_overrides)
foreach(name IN LISTS kTavrelRadioSettings)
  set(${name} "" CACHE STRING "radio setting overriding the preset's (empty: the preset's)")
  if(NOT "${${name}}" STREQUAL "")
    list(APPEND _overrides "${name}=${${name}}")
  endif()
endforeach()
tavrel_radio_definitions(TAVREL_RADIO_DEFINITIONS ${TAVREL_RADIO_PRESET} ${_overrides})
message(STATUS "Radio settings ${TAVREL_RADIO_DEFINITIONS_SUMMARY}")
