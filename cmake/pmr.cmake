# Common helpers: every target of the project is made through these, so flags are set once.

# Every target of the project: its warnings, and QT_NO_KEYWORDS (Python.h and glib headers name
# things `slots` and `signals`, which Qt's keywords would turn into macros).
function(pmr_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
    target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# Stops the configuration when a .cpp or .h file of `dir` is in no source list of its
# CMakeLists.txt, where a source left out (a test never compiled) would go unnoticed. `listed`
# holds the names relative to `dir`.
function(pmr_check_listed dir listed)
    file(GLOB present RELATIVE ${dir} ${dir}/*.cpp ${dir}/*.h)
    foreach(file IN LISTS present)
        if(NOT file IN_LIST listed)
            message(FATAL_ERROR "${dir}/${file} is in no source list: add it to the list in "
                "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt")
        endif()
    endforeach()
endfunction()

# pmr_add_library(<name> SOURCES ... [KIND STATIC|OBJECT] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The library is made of the listed .cpp/.h files of its folder, which must list every one of
# them; tests/ holds its test executable. KIND defaults to STATIC.
function(pmr_add_library name)
    cmake_parse_arguments(ARG "" "KIND" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_KIND)
        set(ARG_KIND STATIC)
    endif()
    pmr_check_listed(${CMAKE_CURRENT_SOURCE_DIR} "${ARG_SOURCES}")
    add_library(${name} ${ARG_KIND} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    # The libraries turn no QString into bytes and no bytes into a QString without naming the
    # encoding (string literals excepted).
    target_compile_definitions(${name} PRIVATE PMR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        QT_NO_CAST_TO_ASCII QT_RESTRICTED_CAST_FROM_ASCII)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    pmr_set_warnings(${name})
endfunction()

# pmr_python_source(<target> <file.py> <namespace> <constant>): the Python source <file.py> of a
# module, beside it in the target's folder, becomes the std::string_view <namespace>::<constant>
# of the generated header <folder>/<stem>_py.h, included as <pmr_0/util_py.h> and the like.
function(pmr_python_source target file name_space constant)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    get_filename_component(stem ${file} NAME_WE)
    set(input ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    set(header ${CMAKE_BINARY_DIR}/generated/${folder}/${stem}_py.h)
    add_custom_command(OUTPUT ${header}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${header} -DNAMESPACE=${name_space}
            -DCONSTANT=${constant} -P ${CMAKE_SOURCE_DIR}/cmake/python_source.cmake
        DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/python_source.cmake
        COMMENT "Compiling in ${folder}/${file}"
        VERBATIM)
    target_sources(${target} PRIVATE ${header})
endfunction()

# pmr_add_tests(<library> SOURCES ...): one GoogleTest executable <library>_tests from the listed
# files of tests/ (named tests/<file>), which must list every .cpp and .h there.
# Tests run with the offscreen platform; tests/fixtures is reachable as PMR_TEST_FIXTURES.
function(pmr_add_tests library)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    set(listed)
    foreach(file IN LISTS ARG_SOURCES)
        string(REGEX REPLACE "^tests/" "" file ${file})
        list(APPEND listed ${file})
    endforeach()
    pmr_check_listed(${CMAKE_CURRENT_SOURCE_DIR}/tests "${listed}")
    set(exe ${library}_tests)
    add_executable(${exe} ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE ${library} pmr_testing GTest::gtest GTest::gmock Qt6::Test)
    target_compile_definitions(${exe} PRIVATE
        PMR_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
        PMR_BINARY_DIR="${CMAKE_BINARY_DIR}"
        PMR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${exe} PRIVATE -include ${CMAKE_SOURCE_DIR}/testing/qstring_print.h)
    pmr_set_warnings(${exe})
    add_dependencies(${exe} pmr_package_data)
    gtest_discover_tests(${exe}
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
        DISCOVERY_TIMEOUT 60)
endfunction()

# Package data folders are copied beside the executables, where package_dir() finds them.
add_custom_target(pmr_package_data ALL)
function(pmr_package_data package)
    set(commands)
    foreach(item IN LISTS ARGN)
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${item})
        set(dst ${CMAKE_BINARY_DIR}/bin/${package}/${item})
        if(IS_DIRECTORY ${src})
            list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${src} ${dst})
        else()
            list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${dst})
        endif()
    endforeach()
    add_custom_target(${package}_data ${commands} VERBATIM)
    add_dependencies(pmr_package_data ${package}_data)
endfunction()

include(GoogleTest)
