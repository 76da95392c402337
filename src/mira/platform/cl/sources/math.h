#ifndef __MIRA_CL_MATH_H__
#define __MIRA_CL_MATH_H__
#endif  // __MIRA_CL_MATH_H__
