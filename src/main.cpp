#include "app/run.hpp"

int main() { vvt::run(); }
