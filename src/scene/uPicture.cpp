/*
 * Emits a quad in immediate mode, using the caller's bound texture and current matrices.
 */
#include "scene/uPicture.hpp"

#include <GL/gl.h>

void DrawPictureQuad(double left, double bottom, double right, double top) {
  glBegin(GL_QUADS);
  // The texture's first row lands at `bottom`.
  glTexCoord2f(0, 0);
  glVertex3f(float(left), float(bottom), 0);
  glTexCoord2f(1, 0);
  glVertex3f(float(right), float(bottom), 0);
  glTexCoord2f(1, 1);
  glVertex3f(float(right), float(top), 0);
  glTexCoord2f(0, 1);
  glVertex3f(float(left), float(top), 0);
  glEnd();
}
