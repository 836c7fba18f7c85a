// Writes the detector's input for an image as a binary PPM (RGB, S x S), the exact pixels the
// model sees, so that another runtime can be given the same input.
//
// Usage: centernet_frame IMAGE SIZE OUT.ppm
#include "CenterNet.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: centernet_frame IMAGE SIZE OUT.ppm\n");
        return 2;
    }
    try {
        const cv::Mat rgb = centernet_input(cv::imread(argv[1], cv::IMREAD_COLOR), std::stoi(argv[2]));
        std::ofstream out(argv[3], std::ios::binary);
        out << "P6\n" << rgb.cols << " " << rgb.rows << "\n255\n";
        for (int y = 0; y < rgb.rows; ++y)
            out.write(rgb.ptr<char>(y), static_cast<std::streamsize>(rgb.cols) * 3);
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "centernet_frame: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
