#pragma once

// The test main of INSTORA_TEST_MAIN with a QGuiApplication in place of the
// QCoreApplication, for suites that need windows, screens or GUI events (the tests run
// with QT_QPA_PLATFORM=offscreen). Children still get a QCoreApplication.
// The test target must link Qt6::Gui.

#include "testsupport.h"

#include <QGuiApplication>

#define INSTORA_GUI_TEST_MAIN(TestObject, ...) \
    INSTORA_TEST_MAIN_APP(QGuiApplication, TestObject __VA_OPT__(,) __VA_ARGS__)
