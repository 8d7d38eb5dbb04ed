#include "app/run_app.hpp"

int main(int argc, char** argv) { return varnel::app::run_app(argc, argv); }
