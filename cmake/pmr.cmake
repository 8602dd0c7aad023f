# Common helpers: every target of the project is made through these, so flags are set once.

function(pmr_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
    target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# With Ninja, the moc step of a target (AUTOMOC, its <target>_autogen/timestamp) runs again only
# when a file it read last time changed. A source that the globbing finds anew is none of them,
# so in an existing build folder its moc output would stay missing. The target's source list is
# kept beside it, and when the list changed the timestamp is removed so the moc step runs again.
function(pmr_moc_follows_sources target sources)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
    set(known_sources "")
    if(EXISTS ${list_file})
        file(READ ${list_file} known_sources)
    endif()
    if(NOT known_sources STREQUAL sources)
        file(WRITE ${list_file} "${sources}")
        file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
endfunction()

# pmr_add_library(<name> [KIND STATIC|OBJECT] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# The library is made of every .cpp/.h directly in its folder; tests/ holds its test executable.
# KIND defaults to STATIC.
function(pmr_add_library name)
    cmake_parse_arguments(ARG "" "KIND" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_KIND)
        set(ARG_KIND STATIC)
    endif()
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} ${ARG_KIND} ${sources})
    pmr_moc_follows_sources(${name} "${sources}")
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    # The libraries turn no QString into bytes and no bytes into a QString without naming the
    # encoding (string literals excepted).
    target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS
        PRIVATE PMR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QT_NO_CAST_TO_ASCII
        QT_RESTRICTED_CAST_FROM_ASCII)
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

# pmr_add_tests(<library>): one GoogleTest executable <library>_tests from tests/*.cpp.
# Tests run with the offscreen platform; tests/fixtures is reachable as PMR_TEST_FIXTURES.
function(pmr_add_tests library)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
    if(NOT sources)
        return()
    endif()
    set(exe ${library}_tests)
    add_executable(${exe} ${sources})
    pmr_moc_follows_sources(${exe} "${sources}")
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
