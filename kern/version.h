#pragma once

// The one version of the program: the banner and the file log's header both name it.
const char* software_version();
