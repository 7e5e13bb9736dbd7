// The floor of the console run's wall time: a program that prints one line,
// compiled and linked as the console program is.
#include <iostream>

int main() {
    std::cout << "10 done " << std::endl;
    return 0;
}
