find_package(GTest REQUIRED)

# nimbrel_add_tests(DIR <folder> LIBS <targets...> [LABELS <labels...>] [MAIN <target>]
#                   [PCH <header>])
# Every <name>_test.cpp in the folder becomes one test program and one CTest test.
# Each test runs with the engine's loopback-only switch on, so nothing it does can
# reach an address outside 127.0.0.0/8 and ::1.
#
# Test sources are compiled without optimisation (the code under test keeps the
# build's own flags), and every program using one precompiled header shares one
# build of it: together this halves the time spent compiling tests.
function(nimbrel_add_tests)
  cmake_parse_arguments(ARG "" "DIR;MAIN;PCH" "LIBS;LABELS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH ${CMAKE_SOURCE_DIR}/tests/support/pch/engine_tests_pch.h)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  # The first program of any folder to use a header builds it for all the others.
  string(MD5 pch_key "${ARG_PCH}")
  get_property(pch_owner GLOBAL PROPERTY NIMBREL_PCH_OWNER_${pch_key})
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${ARG_DIR})
    string(REPLACE "/" "_" prefix "${rel}")
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE -O0)
    if(pch_owner)
      target_precompile_headers(${target} REUSE_FROM ${pch_owner})
    else()
      target_precompile_headers(${target} PRIVATE ${ARG_PCH})
      set(pch_owner ${target})
      set_property(GLOBAL PROPERTY NIMBREL_PCH_OWNER_${pch_key} ${target})
    endif()
    if(ARG_MAIN)
      set(main ${ARG_MAIN})
    else()
      set(main GTest::gtest_main)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} nimbrel_test_support ${main} GTest::gmock Threads::Threads)
    nimbrel_use_allocator(${target})
    add_test(NAME ${rel}/${name} COMMAND ${target})
    set_tests_properties(${rel}/${name} PROPERTIES
      ENVIRONMENT "NIMBREL_LOOPBACK_ONLY=1;NIMBREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen"
      LABELS "${ARG_LABELS}"
      TIMEOUT 300)
  endforeach()
endfunction()
