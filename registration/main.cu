#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        printf("Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n");
        return 1;
    }
    (void)argv;
    return 0;
}
