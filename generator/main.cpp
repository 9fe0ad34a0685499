#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        printf("Something is wrong.\nUse: ./warpgen <image.mat> <scale> <angle>\n");
        return 1;
    }
    (void)argv;
    return 0;
}
