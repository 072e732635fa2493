// Viewer: the one window, a double-buffered top-level window whose only child
// box shows the current frame, drawn from the caller's pixels without a copy.
// Drawing happens only inside the caller's Fl::check().
#ifndef VORN_GUI_H
#define VORN_GUI_H

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>

class VornGUI : public Fl_Double_Window {
public:
    // Builds the hidden window of w x h pixels titled l, with its box.
    VornGUI(unsigned int w, unsigned int h, const char* l);
    // Deletes the current image object, then the window and its box. The
    // caller's pixels are left as they were.
    ~VornGUI();

    void show_gui();

    // Services the toolkit until the window has been drawn at least once
    // since this call, or at most max_s seconds; true when it was. After
    // show_gui the server maps the window in its own time (a window manager
    // takes longer), and an unserviced Expose would leave it blank.
    bool wait_drawn(double max_s);

    // Makes the w x h frame at image (channel 1 gray, 3 red-green-blue, rows
    // without gaps) the window's picture and marks it for repainting. The
    // pixels must stay valid whenever the toolkit may draw. False, changing
    // nothing, when channel is neither 1 nor 3.
    bool image_show(unsigned char* image, unsigned int w, unsigned int h, unsigned int channel);

protected:
    void draw() override;

private:
    VornGUI(const VornGUI&) = delete;
    VornGUI& operator=(const VornGUI&) = delete;

    unsigned int width;
    unsigned int height;
    Fl_Box* m_bMain;
    Fl_RGB_Image* m_image;
    unsigned long draws;  // full draws of the window so far
};

#endif
