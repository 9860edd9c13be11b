#pragma once

// The directory for temporary files: TEMP, else TMP, else TMPDIR, else "/tmp". A variable that is set but
// empty counts as unset. The text belongs to the environment; copy it before changing the environment.
const char* get_temp_dir();
