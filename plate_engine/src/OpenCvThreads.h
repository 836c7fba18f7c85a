// OpenCV's parallelism while plates are read.
#pragma once

namespace plate_engine {

// OpenCV runs its calls on a pool of its own whose size is one setting for the whole process. The
// plate path makes many small calls from threads of its own (one reader a camera's worker), and
// the pool's workers spend more time waking, spinning and yielding between those calls than the
// calls take. So while at least one holder lives, OpenCV runs every call on the calling thread.
//
// The first holder keeps the count it found; the last one to go puts that count back, unless the
// host set a count of its own meanwhile (OpenCV no longer at one thread), which it then keeps. A
// host's own OpenCV calls made while plates are read run on their calling thread too.
class SerialOpenCv {
public:
    SerialOpenCv();
    ~SerialOpenCv();
    SerialOpenCv(const SerialOpenCv&) = delete;
    SerialOpenCv& operator=(const SerialOpenCv&) = delete;
};

}  // namespace plate_engine
