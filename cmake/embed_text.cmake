# cmake -DINPUT=FILE -DOUTPUT=HEADER -DNAME=IDENTIFIER -P embed_text.cmake
# Writes HEADER, which holds FILE's text as `inline constexpr char NAME[]`, a raw string: the
# pages' scripts and styles live in real .js and .css files and are embedded at build time. A
# text that holds the raw string's end cannot be embedded: the build stops and says so. HEADER is
# rewritten only when its text changed, so an unchanged tree rebuilds nothing.
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" text)
set(delimiter "ptk_embedded")
string(FIND "${text}" ")${delimiter}\"" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds )${delimiter}\", which would end its raw string")
endif()
get_filename_component(source "${INPUT}" NAME)
set(header "// Generated from ${source} by cmake/embed_text.cmake at build time: edit ${source}.\n")
string(APPEND header "#pragma once\n")
string(APPEND header "inline constexpr char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
file(WRITE "${OUTPUT}.new" "${header}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
