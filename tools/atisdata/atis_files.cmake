# The ATIS data the build puts into the plugin's data folder, which the plugin
# package carries: the airfield database and one recording per word.
#   CV_ATIS_DIR        <data folder>/ATIS
#   CV_ATIS_WORDS      every word: the vocabulary (words.csv), then one per airfield code
#   CV_ATIS_SAY_<word> what its recording says (empty: a pause)
#   CV_ATIS_SOUNDS     the recordings' paths, CV_ATIS_DIR/SoundDB/<word>.wav
#   CV_ATIS_FILES      the database's path under CV_ATIS_DIR and the recordings' paths
include(${PROJECT_SOURCE_DIR}/tools/cvcues/cue_files.cmake)
set(CV_ATIS_DIR ${CV_PLUGIN_DATA_DIR}/ATIS)
set(CV_ATIS_VOCABULARY ${PROJECT_SOURCE_DIR}/tools/atisdata/words.csv)
set(CV_ATIS_AIRFIELDS ${PROJECT_SOURCE_DIR}/data/atis/airfields.csv)
set(CV_ATIS_DATABASE ${PROJECT_SOURCE_DIR}/data/atis/AirfieldDB.dat)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CV_ATIS_VOCABULARY} ${CV_ATIS_AIRFIELDS})

# cv_atis_read_table(file): the first two columns of each row past the header;
# comments (#) and blank lines are skipped.
function(cv_atis_read_table file)
  file(STRINGS ${file} rows)
  list(FILTER rows EXCLUDE REGEX "^[ \t]*(#|$)")
  list(POP_FRONT rows)
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([A-Za-z0-9_]+),([^,]*)")
      message(FATAL_ERROR "${file}: cannot read the row \"${row}\"")
    endif()
    set(word ${CMAKE_MATCH_1})
    if(word IN_LIST CV_ATIS_WORDS)
      message(FATAL_ERROR "${file}: the word ${word} is listed twice")
    endif()
    list(APPEND CV_ATIS_WORDS ${word})
    set(CV_ATIS_SAY_${word} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  endforeach()
  set(CV_ATIS_WORDS ${CV_ATIS_WORDS} PARENT_SCOPE)
endfunction()

set(CV_ATIS_WORDS)
cv_atis_read_table(${CV_ATIS_VOCABULARY})
# The airfield table's columns are code, theatre, name: say the name.
file(STRINGS ${CV_ATIS_AIRFIELDS} cv_atis_rows)
list(FILTER cv_atis_rows EXCLUDE REGEX "^[ \t]*(#|$)")
list(POP_FRONT cv_atis_rows)
foreach(row IN LISTS cv_atis_rows)
  if(NOT row MATCHES "^([A-Z0-9]+),[^,]*,([^,]+),")
    message(FATAL_ERROR "${CV_ATIS_AIRFIELDS}: cannot read the row \"${row}\"")
  endif()
  if(CMAKE_MATCH_1 IN_LIST CV_ATIS_WORDS)
    message(FATAL_ERROR "${CV_ATIS_AIRFIELDS}: the code ${CMAKE_MATCH_1} is listed twice or is a vocabulary word")
  endif()
  list(APPEND CV_ATIS_WORDS ${CMAKE_MATCH_1})
  set(CV_ATIS_SAY_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

list(TRANSFORM CV_ATIS_WORDS PREPEND ${CV_ATIS_DIR}/SoundDB/ OUTPUT_VARIABLE CV_ATIS_SOUNDS)
list(TRANSFORM CV_ATIS_SOUNDS APPEND .wav)
set(CV_ATIS_FILES ${CV_ATIS_DIR}/AirfieldDB.dat ${CV_ATIS_SOUNDS})
