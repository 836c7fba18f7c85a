// JSON form of the plate results that `zelmor watch --lpr` prints.
#pragma once

// Teaches the event printer the plate result record.
void RegisterPlateResultJson();
