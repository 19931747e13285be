# The cue sounds cvcues writes into the plugin's data folder, which the
# plugin package carries. Kept in step with kCues (tools/cvcues/cues.h).
set(CV_CUE_FILES
  postPTT.wav prePTT.wav ENCRX.wav ENCTX.wav ENCON.wav
  BADFQ.wav BLOCKED.wav PEER_CALL.wav WhiteNoise.wav)
# The plugin's data folder beside the plugin library.
set(CV_PLUGIN_DATA_DIR ${CMAKE_BINARY_DIR}/bin/cirrovox)
