#pragma once
// Headers nearly every Qt test program includes, compiled once per test folder.
#include "tests/support/pch/engine_tests_pch.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtTest/QTest>
