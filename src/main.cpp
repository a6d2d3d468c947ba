#include "framework/run.hpp"

int main() { vvt::run(); }
