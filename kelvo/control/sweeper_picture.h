#pragma once

#include <QImage>
#include <QWidget>

class QTimer;

// A picture box: a persistent drawing surface with a white background. Drawing goes into its canvas
// (which keeps what was drawn until it is cleared), and a paint event only shows the canvas. Like an
// animated clock widget it owns the timer of its frames, SweeperTimer (100 ms, stopped at first).
class SweeperPicture final : public QWidget
{
    Q_OBJECT
public:
    explicit SweeperPicture(QWidget *parent = nullptr);

    static constexpr int FrameIntervalMs = 100;
    QTimer *timer() const { return m_timer; }
    // Shown above the box it sits on with its timer running; or hidden with the timer stopped.
    void start();
    void stop();

    QImage &canvas() { return m_canvas; }
    const QImage &canvas() const { return m_canvas; }
    QColor backgroundColor() const { return Qt::white; }
    QColor foregroundColor() const;
    // Fills the canvas with the background colour.
    void clear();
    void setBorderVisible(bool visible);
    bool borderVisible() const { return m_border; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QTimer *m_timer = nullptr;
    QImage m_canvas;
    bool m_border = true;
};
