// The button: a click, however it comes, runs OnClick with the button as sender.
#include <karvex/Button.h>

#include <QApplication>
#include <QTest>

class TestButton : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // A click runs OnClick with the button as sender; unset, a click does nothing.
    void clickRunsOnClick()
    {
        TButton button(nullptr);
        button.setGeometry(0, 0, 123, 25);
        button.setText(QStringLiteral("Port READ"));
        button.show();
        QTest::mouseClick(&button, Qt::LeftButton);
        QList<QObject *> senders;
        button.OnClick = [&](QObject *sender) { senders << sender; };
        QTest::mouseClick(&button, Qt::LeftButton);
        button.click();
        QCOMPARE(senders, QList<QObject *>({&button, &button}));
    }
};

QTEST_MAIN(TestButton)
#include "tst_button.moc"
