find_package(GTest REQUIRED)

# nimbrel_add_tests(DIR <folder> LIBS <targets...> [LABELS <labels...>] [MAIN <target>])
# Every <name>_test.cpp in the folder becomes one test program and one CTest test.
# Each test runs with the engine's loopback-only switch on, so nothing it does can
# reach an address outside 127.0.0.0/8 and ::1.
function(nimbrel_add_tests)
  cmake_parse_arguments(ARG "" "DIR;MAIN" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${ARG_DIR})
    string(REPLACE "/" "_" prefix "${rel}")
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    if(ARG_MAIN)
      set(main ${ARG_MAIN})
    else()
      set(main GTest::gtest_main)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} nimbrel_test_support ${main} GTest::gmock Threads::Threads)
    add_test(NAME ${rel}/${name} COMMAND ${target})
    set_tests_properties(${rel}/${name} PROPERTIES
      ENVIRONMENT "NIMBREL_LOOPBACK_ONLY=1;NIMBREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen"
      LABELS "${ARG_LABELS}"
      TIMEOUT 300)
  endforeach()
endfunction()
