// Record file commands of the zelmor tool. argv[0] is the command's own name.
#pragma once

// zelmor record-info FILE: the file's time range and record count as JSON on stdout.
int RunRecordInfo(int argc, char** argv);
// zelmor fix FILE: clears a header's audio flag; prints the result code.
int RunFix(int argc, char** argv);
