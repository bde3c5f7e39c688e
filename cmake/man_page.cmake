# Writes the manual page of lithoscribe-batch from packaging/lithoscribe-batch.1.in
# and the program's own --help texts, so the page always lists the options the
# program takes. Run in script mode after the program is built:
#   -DPROGRAM=<lithoscribe-batch> -DTEMPLATE=<.1.in> -DOUTPUT=<.1>
function(help_text args out)
    execute_process(COMMAND "${PROGRAM}" ${args}
        OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${PROGRAM} ${args} failed (${status}): ${err}")
    endif()
    # Roff: backslashes and minus signs escaped, no line read as a request.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${PROGRAM}" --version
    OUTPUT_VARIABLE version_line OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --version failed")
endif()
string(REGEX REPLACE "^lithoscribe-batch " "" VERSION "${version_line}")
string(TIMESTAMP DATE "%Y-%m-%d")  # honours SOURCE_DATE_EPOCH

set(COMMANDS "")
foreach(command "" mesh cloud merge info)
    if(command STREQUAL "")
        help_text("--help" text)
        set(title "Overview")
    else()
        help_text("${command};--help" text)
        set(title "${command}")
    endif()
    string(APPEND COMMANDS ".SS ${title}\n.nf\n${text}.fi\n")
endforeach()

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
