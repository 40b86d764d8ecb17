#pragma once
// Paths of this build that test and bench programs are given by
// talvenora_build_paths (cmake/Talvenora.cmake): each is defined in a small
// file written for its program, and its macro (TALVENORA_BIN, …) names the
// variable declared here. A program is given only the ones it uses.
extern const char* const talvenora_build_path_talvenora_bin;
extern const char* const talvenora_build_path_talvenora_core_bin;
extern const char* const talvenora_build_path_talvenora_window_bin;
extern const char* const talvenora_build_path_talvenora_readme;
extern const char* const talvenora_build_path_talvenora_backports_script;
extern const char* const talvenora_build_path_embed_assets_bin;
extern const char* const talvenora_build_path_test_cloud_bin;
extern const char* const talvenora_build_path_talvenora_crypto_test_data;
extern const char* const talvenora_build_path_talvenora_money_vectors;
extern const char* const talvenora_build_path_talvenora_db_test_data;

// The path `relative` (to the folder of the running program) made absolute;
// the text lives as long as the program.
const char* talvenora_build_path_from_program(const char* relative);
