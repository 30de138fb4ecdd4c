// One generation: breed a hundred children from the survivors, rank the
// ten with the lowest whole-number error, and adopt them as survivors.
#pragma once

void breedkids();
void rankkids();
void adoptpoint(int rank, int j);  // survivors[rank][j] from the child ranked rank
void adoptbest();                  // every point of every rank, as a display pass does
